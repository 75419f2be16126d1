#pragma once
// Every process below this one. This process is made the child subreaper of what it starts, so a
// process whose parent dies comes to it rather than to the system's first process: one that left
// its group or its session stays reachable, and when no child is left, no descendant is.

#include <sys/types.h>

namespace kovra::reaper {

// Makes this process the subreaper of its descendants; false when the kernel refuses.
bool become_subreaper();

// What `end_descendants` learnt of one child it was asked about.
struct Watched {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;  // its wait status, once reaped
};

// Reaps every child that has ended, without waiting; `watched` notes its own child's end. False
// when no child is left at all.
bool reap_ended(Watched& watched);

// Kills every descendant, the watched child included, and reaps them all, however often they
// fork meanwhile; returns once none is left. A process that cannot be signalled (another
// account's) is waited for.
void end_descendants(Watched& watched);

}  // namespace kovra::reaper
