// Process start times from /proc.

#include "kovra/platform/processes.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kovra::platform {
namespace {

// Works out when a process started, in microseconds since the epoch: the boot time from /proc/stat
// plus the ticks since boot in field 22 of /proc/<pid>/stat. A process that is gone gives
// process_exited, and values that cannot be read give process_identity.
std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint64_t> ProcProcesses::start_time(int pid) {
  if (pid <= 0) return Error::coded("process_identity", "Process identity unavailable");
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return Error::coded("process_exited", "Process exited");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return Error::coded("process_identity", "Process identity unavailable");
  // Skips the parenthesis and the space after it, so the first field read is number 3, the state.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  std::string state;
  std::uint64_t start_ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) state = field;
    if (index == 22) {
      if (std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc()) start_ticks = 0;
      break;
    }
  }
  // A zombie still has its /proc entry, yet counts as exited.
  if (state == "Z" || state == "X") return Error::coded("process_exited", "Process exited");
  const auto boot = boot_time_seconds();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0 || start_ticks == 0) return Error::coded("process_identity", "Process identity unavailable");
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second give
  // 123450000.
  return *boot * 1000000 + start_ticks * 1000000 / static_cast<std::uint64_t>(ticks);
}

}  // namespace kovra::platform
