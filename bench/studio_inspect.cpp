// Reading a chosen package end to end over stdio: `studio.package.inspect` of a package near the
// 512 MiB limit (four stored files of 120 MiB that do not compress, plus the Studio itself), made
// once with Info-ZIP. Each inspection copies the package, unpacks and hashes every file; the
// counter `peak_rss_mib` is the program's peak resident set, which must not grow with the package.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_inspect {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

json::Value reply_to(e2e::RuntimeProcess& program, const std::string& id) {
  while (auto line = program.read_reply(300s)) {
    if (line->is_object() && line->as_object().contains("id") && line->at("id") == json::Value(id)) return *line;
  }
  return nullptr;
}

double peak_rss_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::stoull(line.substr(6))) / 1024.0;
  }
  return 0;
}

void BM_StudioInspectNear512MiB(benchmark::State& state) {
  e2e::TempDir scratch;
  const fs::path package = ts::write_large_package(scratch.path(), ts::minimal_studio(), 4, 120);
  e2e::TempDir data;
  e2e::RuntimeProcess program;
  program.send(e2e::request("init", "runtime.init", e2e::init_params(data.path())));
  reply_to(program, "init");
  const double before = peak_rss_mib(program.pid());
  int next = 0;
  for (auto _ : state) {
    const std::string id = "i" + std::to_string(++next);
    program.send(e2e::request(id, "studio.package.inspect", json::Object{{"path", package.string()}}));
    const auto reply = reply_to(program, id);
    if (!reply.is_object() || !reply.as_object().contains("result")) {
      state.SkipWithError(("inspect failed: " + json::to_string(reply)).c_str());
      break;
    }
    state.PauseTiming();
    // Each plan keeps its copy; only the last one's disk is needed at a time.
    fs::remove_all(data.path() / "studios" / ".staging");
    state.ResumeTiming();
  }
  state.counters["package_mib"] = static_cast<double>(fs::file_size(package)) / (1024.0 * 1024.0);
  state.counters["rss_after_init_mib"] = before;
  state.counters["peak_rss_mib"] = peak_rss_mib(program.pid());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(package)));
  program.close_input();
  program.wait_exit();
}
BENCHMARK(BM_StudioInspectNear512MiB)->Unit(benchmark::kSecond)->Iterations(kovra::bench::sized(3, 1))->UseRealTime();

}  // namespace
}  // namespace bench_studio_inspect
