// A client that pipelines 200,000 `bootstrap` requests into the built runtime program as fast as
// it can write them while reading the replies: every request answered once, in how long, and the
// program's peak resident memory (the bound on requests in flight keeps it flat). Errors when a
// reply is missing or the peak reaches 300 MiB.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"

namespace bench_rpc_flood {
namespace {

using namespace std::chrono_literals;
using kovra::e2e::RuntimeProcess;
using kovra::e2e::TempDir;

// Quick: still four times the bound on requests in flight, so the bound is reached.
const int kRequests = kovra::bench::sized(200000, 4000);
// The ceiling is the shipped program's: in a sanitized build the allocator's quarantine of freed
// blocks and the shadow pass it alone, so there only the answers are checked.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kPeakChecked = false;
#else
constexpr bool kPeakChecked = true;
#endif

long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

std::string init_line(const std::filesystem::path& dir) {
  return R"({"id":"init","method":"runtime.init","params":{"protocol_version":3,"key":")" + std::string(64, 'a') +
         R"(","data_dir":")" + dir.string() + R"(","node":"/usr/bin/node","worker":"w"}})" + "\n";
}

// Counts the replies to requests r0..r<kRequests-1>, each once.
int count_answers(RuntimeProcess& program) {
  std::vector<bool> seen(kRequests, false);
  int answered = 0;
  while (answered < kRequests) {
    auto line = program.read_line(60s);
    if (!line) break;
    constexpr std::string_view kHead = R"({"id":"r)";
    if (line->rfind(kHead, 0) != 0 || line->find(R"(","result":)") == std::string::npos) continue;
    const int index = std::atoi(line->c_str() + kHead.size());
    if (index < 0 || index >= kRequests || seen[static_cast<std::size_t>(index)]) continue;
    seen[static_cast<std::size_t>(index)] = true;
    ++answered;
  }
  return answered;
}

void PipelinedBootstraps(benchmark::State& state) {
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += R"({"id":"r)" + std::to_string(i) + R"(","method":"bootstrap","params":{}})";
    burst += '\n';
  }
  long peak = 0;
  int answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    RuntimeProcess program;
    program.write_raw(init_line(dir.path() / "data"));
    if (!program.read_reply()) return state.SkipWithError("no init reply");
    state.ResumeTiming();
    std::thread writer([&] { program.write_raw(burst); });
    answered = count_answers(program);
    writer.join();
    state.PauseTiming();
    peak = peak_resident_kib(program.pid());
    program.close_input();
    program.wait_exit(30s);
    state.ResumeTiming();
  }
  state.counters["answered"] = answered;
  state.counters["peak_resident_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["requests_per_s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
  if (answered != kRequests) state.SkipWithError("a request went unanswered");
  else if (kPeakChecked && peak >= 300 * 1024) state.SkipWithError("peak resident memory reached 300 MiB");
}
BENCHMARK(PipelinedBootstraps)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace bench_rpc_flood
