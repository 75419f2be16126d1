#pragma once
// Waiting for the one child a reaper or a guard runs while it is the subreaper of everything that
// child starts: every orphan that comes to this process is reaped as it ends, so that none lies
// dead in the process table, holding its pid, for as long as the child runs.

#include "descendants.hpp"

namespace kovra::reaper {

// Waits until `watched` has been reaped or `owner` (a pipe's read end) reads as closed, reaping
// every child that ends meanwhile. SIGCHLD must be blocked. False when the ends of children cannot
// be watched; the caller then ends everything below it at once.
bool wait_reaping(int owner, Watched& watched);

}  // namespace kovra::reaper
