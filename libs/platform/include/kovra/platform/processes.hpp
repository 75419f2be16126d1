#pragma once
// Process identity: a process's start time tells a restarted application from the one observed.

#include <cstdint>

#include "kovra/base/result.hpp"

namespace kovra::platform {

class Processes {
 public:
  virtual ~Processes() = default;
  // Microseconds since the epoch; "Process identity unavailable" when the record cannot be read,
  // "Process exited" when the process is gone or a zombie.
  virtual Result<std::uint64_t> start_time(int pid) = 0;
};

// /proc/<pid>/stat field 22 plus the boot time of /proc/stat.
class ProcProcesses final : public Processes {
 public:
  Result<std::uint64_t> start_time(int pid) override;
};

}  // namespace kovra::platform
