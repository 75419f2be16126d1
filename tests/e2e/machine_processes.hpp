#pragma once
// What the tests of shell commands look for among the machine's processes: a command of their own
// and whether it still runs, and the process table with each process's parent and state.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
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

// The command line of `pid`, its words joined by spaces; empty once the process has gone (it may
// end between a listing and the read).
inline std::string command_line(pid_t pid) {
  Fd file(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  auto read = fd::read_up_to(file.get(), 1 << 16);
  std::string line = read ? std::move(*read) : std::string();
  for (auto& c : line) c = c == '\0' ? ' ' : c;
  return line;
}

// The processes of the machine that run with `marker` in their command line.
inline std::vector<int> processes_with(std::string_view marker) {
  std::vector<int> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int pid = std::atoi(entry->d_name);
    if (command_line(pid).find(marker) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Whether any process of the machine runs with `marker` in its command line.
inline bool process_running(std::string_view marker) { return !processes_with(marker).empty(); }

// The fields of /proc/<pid>/stat after the command name: state first, then the parent.
inline std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (char c : line.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  fields.push_back(field);
  return fields;
}

// Each process of the machine with its parent and state, as /proc lists them now.
struct ProcessRow {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string state;
};
inline std::vector<ProcessRow> process_table() {
  std::vector<ProcessRow> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    ProcessRow row;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), row.pid).ec != std::errc() || row.pid <= 0) continue;
    auto fields = stat_fields(row.pid);
    if (!fields || fields->size() < 2) continue;
    row.state = (*fields)[0];
    std::from_chars((*fields)[1].data(), (*fields)[1].data() + (*fields)[1].size(), row.parent);
    out.push_back(std::move(row));
  }
  return out;
}

// The parent of `pid`; 0 once the process has gone.
inline pid_t parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  pid_t parent = 0;
  if (!fields || fields->size() < 2) return parent;
  const std::string& field = (*fields)[1];
  std::from_chars(field.data(), field.data() + field.size(), parent);
  return parent;
}

// The children of `parent` whose command line holds `marker`.
inline std::vector<pid_t> children_of(pid_t parent, std::string_view marker) {
  std::vector<pid_t> out;
  for (const auto& row : process_table()) {
    if (row.parent == parent && command_line(row.pid).find(marker) != std::string::npos) out.push_back(row.pid);
  }
  return out;
}

}  // namespace kovra::e2e
