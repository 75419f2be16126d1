#pragma once
// Whether a process still runs, as the kernel's process table tells it: a zombie has ended.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kovra::testing {

// The state letter of the task a `stat` file describes; none once it is gone. The stream is read
// line-wise: a task that goes while it is read fails the read, which the stream takes as the end.
inline std::optional<char> task_state(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

inline bool running(pid_t pid) {
  const auto state = task_state("/proc/" + std::to_string(pid) + "/stat");
  return state && *state != 'Z';
}

// Whether every thread of a process that is still there is in one of `states`. A process's first
// thread tells only of itself: it may be a zombie, or stopped, while others still run.
inline bool every_thread_in(pid_t pid, std::string_view states) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto state = task_state(task.path() / "stat");
    if (state && states.find(*state) == std::string_view::npos) return false;
  }
  return true;
}

// Every thread has ended (a zombie's files are closed).
inline bool threads_ended(pid_t pid) { return every_thread_in(pid, "ZX"); }

// Every thread has stopped or ended, so none is inside a system call any more.
inline bool threads_stopped(pid_t pid) { return every_thread_in(pid, "TtZX"); }

}  // namespace kovra::testing
