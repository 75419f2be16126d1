// What the built runtime program holds once `runtime.init` on a fresh data folder has been
// answered: its resident size (VmRSS) and the anonymous part of it (RssAnon), and of the program's
// own file the pages resident (all of them, and those of its code) beside the file's size; and the
// same two a second later (_after_1s), once what a start sets going on its own has run. Aim: VmRSS
// at most 20 MB at both. The program is looked up next to this benchmark's build tree
// (programs/kovra-agent-runtime), or KOVRA_BENCH_RUNTIME names another build's; KOVRA_BENCH_RUNTIME_CPU
// the core it runs on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "runtime_child.hpp"

namespace {

namespace fs = std::filesystem;

// A refused start holds far less than a real one: measuring it would flatter the figure.
bool started(int fd) {
  const auto seen = kovra::bench::await_reply(fd);
  return seen && seen->find(R"({"id":"init","error")") == std::string::npos;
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
  const fs::path program = kovra::bench::runtime_program();
  if (!fs::exists(program)) return state.SkipWithError("the runtime program is not built");
  kovra::bench::Folder base;
  std::vector<long> rss, anon, file, code, rss_later, anon_later;
  int round = 0;
  for (auto _ : state) {
    auto child = kovra::bench::start_runtime();
    const std::string init = init_line(base.path() / std::to_string(round++));
    (void)::write(child.in, init.data(), init.size());
    if (!started(child.out)) {
      kovra::bench::stop_runtime(child);
      return state.SkipWithError("no init reply, or a refused one");
    }
    rss.push_back(status_kib(child.pid, "VmRSS"));
    anon.push_back(status_kib(child.pid, "RssAnon"));
    const auto own = resident_of(child.pid, fs::canonical(program));
    file.push_back(own.all);
    code.push_back(own.code);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_later.push_back(status_kib(child.pid, "VmRSS"));
    anon_later.push_back(status_kib(child.pid, "RssAnon"));
    kovra::bench::stop_runtime(child);
  }
  state.counters["VmRSS_MB"] = median(rss) * 1024.0 / 1e6;
  state.counters["RssAnon_MB"] = median(anon) * 1024.0 / 1e6;
  state.counters["VmRSS_after_1s_MB"] = median(rss_later) * 1024.0 / 1e6;
  state.counters["RssAnon_after_1s_MB"] = median(anon_later) * 1024.0 / 1e6;
  state.counters["program_resident_MB"] = median(file) * 1024.0 / 1e6;
  state.counters["program_code_resident_MB"] = median(code) * 1024.0 / 1e6;
  state.counters["program_file_MB"] = static_cast<double>(fs::file_size(program)) / 1e6;
}
BENCHMARK(BM_ResidentAfterInitOnAFreshFolder)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kovra::bench::sized(9, 3));

}  // namespace
