#pragma once
// The built runtime program as a child on two pipes, for the benchmarks that time or measure its
// start from outside, with nothing between them and the process.

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace kovra::bench {

// Whether KOVRA_BENCH_RUNTIME names another build's program, to pair its figures with this one's
// on the same harness.
inline bool other_runtime() {
  const char* other = std::getenv("KOVRA_BENCH_RUNTIME");
  return other != nullptr && *other != '\0';
}

// The program beside this benchmark's build tree (programs/kovra-agent-runtime), or that one.
inline std::filesystem::path runtime_program() {
  if (other_runtime()) return std::getenv("KOVRA_BENCH_RUNTIME");
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" /
         "kovra-agent-runtime" / "kovra-agent-runtime";
}

// Pins every thread of the process to one core, when KOVRA_BENCH_RUNTIME_CPU names one: that core
// and the `next`th after it. Threads it starts later keep their starter's core.
inline void pin(int pid, int next = 0) {
  const char* cpu = std::getenv("KOVRA_BENCH_RUNTIME_CPU");
  if (cpu == nullptr || *cpu == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(cpu) + next, &set);
  std::error_code failed;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
    ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
  }
}

struct RuntimeChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

inline RuntimeChild start_runtime() {
  int in[2], out[2];
  RuntimeChild child;
  if (::pipe(in) != 0 || ::pipe(out) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto path = runtime_program().string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (child.pid > 0) pin(child.pid);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Reads until a line holding `{"id":"<id>"` arrived: what was read by then, or nothing if the
// output ended first.
inline std::optional<std::string> await_reply(int fd, std::string_view id = "init") {
  std::string seen;
  const std::string wanted = R"({"id":")" + std::string(id) + R"(")";
  char buf[4096];
  while (seen.find(wanted) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// Ends its input and waits for it to exit.
inline void stop_runtime(RuntimeChild& child) {
  ::close(child.in);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
}

}  // namespace kovra::bench
