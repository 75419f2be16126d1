// Start-up of the built runtime program: process start to the `runtime.init` reply on an existing
// and on a fresh database, its resident memory after init and the shared objects it has mapped
// then (libraries used only by some requests are loaded when first used), and its exit at the end
// of input. The program is looked up next to this benchmark's
// build tree (programs/kovra-agent-runtime).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "runtime_child.hpp"

namespace bench_rpc_startup {
namespace {

namespace fs = std::filesystem;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Shared objects the process has mapped.
long shared_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) seen.insert(line.substr(slash));
  }
  return static_cast<long>(seen.size());
}

std::string init_line(const fs::path& dir) {
  return R"({"id":"init","method":"runtime.init","params":{"protocol_version":3,"key":")" + std::string(64, 'a') +
         R"(","data_dir":")" + dir.string() + R"(","node":"/usr/bin/node","worker":"w"}})" + "\n";
}

void StartToInitReply(benchmark::State& state) {
  if (!fs::exists(kovra::bench::runtime_program())) return state.SkipWithError("the runtime program is not built");
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kovra-bench-start-" + std::to_string(random()));
  const std::string init = init_line(dir);
  {
    // The database exists before the measured starts.
    auto child = kovra::bench::start_runtime();
    (void)::write(child.in, init.data(), init.size());
    kovra::bench::await_reply(child.out);
    kovra::bench::stop_runtime(child);
  }
  long rss = 0;
  long objects = 0;
  for (auto _ : state) {
    auto child = kovra::bench::start_runtime();
    (void)::write(child.in, init.data(), init.size());
    if (!kovra::bench::await_reply(child.out)) state.SkipWithError("no init reply");
    state.PauseTiming();
    rss = resident_kib(child.pid);
    objects = shared_objects(child.pid);
    kovra::bench::stop_runtime(child);
    state.ResumeTiming();
  }
  state.counters["rss_after_init_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["shared_objects"] = static_cast<double>(objects);
  fs::remove_all(dir);
}
BENCHMARK(StartToInitReply)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(20, 5));

// The same on a data folder that does not exist yet: the database is created with its schema.
void StartToInitReplyFresh(benchmark::State& state) {
  if (!fs::exists(kovra::bench::runtime_program())) return state.SkipWithError("the runtime program is not built");
  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("kovra-bench-fresh-" + std::to_string(random()));
  long rss = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string init = init_line(base / std::to_string(round++));
    state.ResumeTiming();
    auto child = kovra::bench::start_runtime();
    (void)::write(child.in, init.data(), init.size());
    if (!kovra::bench::await_reply(child.out)) state.SkipWithError("no init reply");
    state.PauseTiming();
    rss = resident_kib(child.pid);
    kovra::bench::stop_runtime(child);
    state.ResumeTiming();
  }
  state.counters["rss_after_init_MiB"] = static_cast<double>(rss) / 1024.0;
  fs::remove_all(base);
}
BENCHMARK(StartToInitReplyFresh)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(20, 5));

// `--build-info` answers from what the program knows about its host: it runs no request and
// needs no image library. Counted from the loader's own report (LD_DEBUG=files): the shared
// objects the process opened, and whether libvips was among them.
void BuildInfo(benchmark::State& state) {
  if (!fs::exists(kovra::bench::runtime_program())) return state.SkipWithError("the runtime program is not built");
  const auto path = kovra::bench::runtime_program().string();
  std::string debug = "LD_DEBUG=files";
  std::vector<char*> env{debug.data()};
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);
  std::string report;
  for (auto _ : state) {
    int err[2];
    if (::pipe(err) != 0) return state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--build-info"), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    report.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  long opened = 0;
  for (std::size_t at = 0; (at = report.find("calling init:", at)) != std::string::npos; ++at) ++opened;
  state.counters["shared_objects"] = static_cast<double>(opened);
  state.counters["libvips_loaded"] = report.find("libvips") == std::string::npos ? 0.0 : 1.0;
}
BENCHMARK(BuildInfo)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(20, 5));

// The first desktop request after init: the desktop protocol schema is compiled on its first use,
// so this is the reply time of a cheap method plus that compilation.
void FirstDesktopRequestAfterInit(benchmark::State& state) {
  if (!fs::exists(kovra::bench::runtime_program())) return state.SkipWithError("the runtime program is not built");
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kovra-bench-first-" + std::to_string(random()));
  const std::string init = init_line(dir);
  const std::string first = R"({"id":"first","method":"credential.status","params":{}})" "\n";
  for (auto _ : state) {
    state.PauseTiming();
    auto child = kovra::bench::start_runtime();
    (void)::write(child.in, init.data(), init.size());
    if (!kovra::bench::await_reply(child.out)) state.SkipWithError("no init reply");
    state.ResumeTiming();
    (void)::write(child.in, first.data(), first.size());
    if (!kovra::bench::await_reply(child.out, "first")) state.SkipWithError("no reply");
    state.PauseTiming();
    kovra::bench::stop_runtime(child);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(FirstDesktopRequestAfterInit)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kovra::bench::sized(20, 5));

// From the end of input to the process's exit once init was answered and the program is idle:
// every thread it runs (the history index's among them) must end without waiting out a pause.
void EndOfInputToExit(benchmark::State& state) {
  if (!fs::exists(kovra::bench::runtime_program())) return state.SkipWithError("the runtime program is not built");
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kovra-bench-exit-" + std::to_string(random()));
  const std::string init = init_line(dir);
  std::vector<double> each;
  for (auto _ : state) {
    state.PauseTiming();
    auto child = kovra::bench::start_runtime();
    (void)::write(child.in, init.data(), init.size());
    if (!kovra::bench::await_reply(child.out)) state.SkipWithError("no init reply");
    // Past the first index turns, so the index thread sits in its idle pause.
    ::usleep(300 * 1000);
    state.ResumeTiming();
    const auto closed = std::chrono::steady_clock::now();
    kovra::bench::stop_runtime(child);
    each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count());
  }
  std::sort(each.begin(), each.end());
  state.counters["median_exit_ms"] = each.empty() ? 0.0 : each[each.size() / 2];
  state.counters["max_exit_ms"] = each.empty() ? 0.0 : each.back();
  fs::remove_all(dir);
}
BENCHMARK(EndOfInputToExit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(20, 5));

}  // namespace
}  // namespace bench_rpc_startup
