#pragma once
// The members of a process group, read from the kernel's process table.

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::platform {

// The ids of the processes whose group is `group`, at most `limit` of them.
Result<std::vector<pid_t>> group_members(pid_t group, std::size_t limit);

}  // namespace kovra::platform
