#pragma once
// What the tests of shell commands look for among the machine's processes: a command of their own
// and whether it still runs.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/fd.hpp"

namespace kovra::e2e {

// A sleep of `seconds` and a fraction no other test program uses: the machine may run several
// copies of these tests at once, and one must never take another's command for its own.
// The fraction has a fixed width, so that no program's marker holds another's.
inline std::string own_sleep(int seconds) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%07d", static_cast<int>(::getpid()));
  return "sleep " + std::to_string(seconds) + fraction;
}

// The processes of the machine that run with `marker` in their command line.
inline std::vector<int> processes_with(std::string_view marker) {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // A process may end between the listing and the read: its command line then reads as empty.
    Fd file(::open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) continue;
    auto read = fd::read_up_to(file.get(), 1 << 16);
    std::string line = read ? std::move(*read) : std::string();
    for (auto& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(marker) != std::string::npos) out.push_back(std::atoi(entry->d_name));
  }
  return out;
}

// Whether any process of the machine runs with `marker` in its command line.
inline bool process_running(std::string_view marker) { return !processes_with(marker).empty(); }

}  // namespace kovra::e2e
