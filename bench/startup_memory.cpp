// What the built runtime program holds once `runtime.init` on a fresh data folder has been
// answered: its resident size (VmRSS) and the anonymous part of it (RssAnon), and of the program's
// own file the pages resident (all of them, and those of its code) beside the file's size. Aim:
// VmRSS at most 20 MB. The program is looked up next to this benchmark's build tree
// (programs/kovra-agent-runtime).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path program_path() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" / "kovra-agent-runtime" /
         "kovra-agent-runtime";
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child start() {
  int in[2], out[2];
  Child child;
  if (::pipe(in) != 0 || ::pipe(out) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  auto path = program_path().string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

bool await_init_reply(int fd) {
  std::string seen;
  char buf[4096];
  while (seen.find(R"({"id":"init")") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // A refused start holds far less than a real one: measuring it would flatter the figure.
  return seen.find(R"({"id":"init","error")") == std::string::npos;
}

void stop(Child& child) {
  ::close(child.in);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
}

// A field of /proc/<pid>/status, in KiB.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// The resident KiB of the mappings of `file`: all of them, and those that are executable.
struct FileResidence {
  long all = 0;
  long code = 0;
};

FileResidence resident_of(pid_t pid, const fs::path& file) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  FileResidence out;
  std::string line;
  bool ours = false;
  bool code = false;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    std::string first, perms;
    words >> first >> perms;
    if (first.find('-') != std::string::npos && perms.size() == 4) {
      std::string offset, device, inode, name;
      words >> offset >> device >> inode >> name;
      ours = name == file.string();
      code = perms[2] == 'x';
      continue;
    }
    if (!ours || first != "Rss:") continue;
    const long kib = std::stol(perms);  // the second word of "Rss: <n> kB"
    out.all += kib;
    if (code) out.code += kib;
  }
  return out;
}

std::string init_line(const fs::path& dir) {
  return R"({"id":"init","method":"runtime.init","params":{"protocol_version":3,"key":")" + std::string(64, 'a') +
         R"(","data_dir":")" + dir.string() + R"(","node":"/usr/bin/node","worker":"w"}})" + "\n";
}

double median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

void BM_ResidentAfterInitOnAFreshFolder(benchmark::State& state) {
  const fs::path program = program_path();
  if (!fs::exists(program)) return state.SkipWithError("the runtime program is not built");
  kovra::bench::Folder base;
  std::vector<long> rss, anon, file, code;
  int round = 0;
  for (auto _ : state) {
    Child child = start();
    const std::string init = init_line(base.path() / std::to_string(round++));
    (void)::write(child.in, init.data(), init.size());
    if (!await_init_reply(child.out)) {
      stop(child);
      return state.SkipWithError("no init reply, or a refused one");
    }
    rss.push_back(status_kib(child.pid, "VmRSS"));
    anon.push_back(status_kib(child.pid, "RssAnon"));
    const auto own = resident_of(child.pid, fs::canonical(program));
    file.push_back(own.all);
    code.push_back(own.code);
    stop(child);
  }
  state.counters["VmRSS_MB"] = median(rss) * 1024.0 / 1e6;
  state.counters["RssAnon_MB"] = median(anon) * 1024.0 / 1e6;
  state.counters["program_resident_MB"] = median(file) * 1024.0 / 1e6;
  state.counters["program_code_resident_MB"] = median(code) * 1024.0 / 1e6;
  state.counters["program_file_MB"] = static_cast<double>(fs::file_size(program)) / 1e6;
}
BENCHMARK(BM_ResidentAfterInitOnAFreshFolder)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kovra::bench::sized(9, 3));

}  // namespace
