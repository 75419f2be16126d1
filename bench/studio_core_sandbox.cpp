// A Studio core's start through its sandbox: from the launch of the command the runtime builds to
// the `initialize` reply, for the native test core and for a worker core, each also started bare
// (the same program with no sandbox) so the sandbox's own share shows.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "e2e/runtime_process.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/tools_mcp/transport.hpp"
#include "support/mcp_transport_client.hpp"

namespace bench_studio_core_sandbox {
namespace {

namespace fs = std::filesystem;
using kovra::runtime::studios::CoreLaunch;

struct Install {
  kovra::e2e::TempDir dir;
  fs::path package = fs::canonical(dir.path()) / "package";
  fs::path data = fs::canonical(dir.path()) / "data";

  Install() {
    fs::create_directories(package / "bin");
    fs::create_directories(package / "core");
    fs::create_directories(data);
    fs::copy_file(KOVRA_STUDIO_TEST_CORE, package / "bin" / "core");
    std::ofstream(package / "core" / "core.js")
        << R"(var __kovraStudioModule={default:{factory:s=>({"count.inc":{title:"t",effect:"read",run:()=>1}})}};)";
  }

  kovra::tools_mcp::PreparedCommand command(bool worker) const {
    CoreLaunch launch;
    launch.install_id = "bench";
    launch.package_dir = package;
    launch.data_dir = data;
    launch.entry = worker ? "core/core.js" : "bin/core";
    if (worker) launch.worker = fs::path(KOVRA_STUDIO_WORKER_PROGRAM);
    auto built = kovra::runtime::studios::core_command(launch);
    if (!built) return {};
    return {built->program, built->args, data.string(), {}};
  }
};

Install& install() {
  static Install one;
  return one;
}

// The command without its sandbox: what `env -i` would run, started as it stands.
kovra::tools_mcp::PreparedCommand bare(kovra::tools_mcp::PreparedCommand confined) {
  kovra::tools_mcp::PreparedCommand out;
  out.program = confined.args[2];
  out.args.assign(confined.args.begin() + 3, confined.args.end());
  out.cwd = confined.cwd;
  return out;
}

void start_to_initialize(benchmark::State& state, bool worker, bool sandboxed) {
  if (sandboxed && !kovra::platform::Sandbox::available()) return state.SkipWithError("bubblewrap cannot run here");
  auto command = install().command(worker);
  if (command.program.empty()) return state.SkipWithError("no core command");
  if (!sandboxed) command = bare(std::move(command));
  kovra::tools_mcp::NativeProcessLauncher launcher;
  for (auto _ : state) {
    auto launched = launcher.launch(command);
    if (!launched) return state.SkipWithError(launched.error().message.c_str());
    kovra::testing::McpTransportClient core(std::move(*launched));
    auto reply = core.request("initialize", kovra::json::Object{{"protocolVersion", "2025-06-18"}});
    if (!reply.is_object()) return state.SkipWithError("no initialize reply");
    // The tool list is the rest of the handshake the catalog makes.
    benchmark::DoNotOptimize(core.request("tools/list", kovra::json::Object{}));
  }
}

void BM_NativeCoreSandboxed(benchmark::State& state) { start_to_initialize(state, false, true); }
void BM_NativeCoreBare(benchmark::State& state) { start_to_initialize(state, false, false); }
void BM_WorkerCoreSandboxed(benchmark::State& state) { start_to_initialize(state, true, true); }
void BM_WorkerCoreBare(benchmark::State& state) { start_to_initialize(state, true, false); }

BENCHMARK(BM_NativeCoreSandboxed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativeCoreBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerCoreSandboxed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerCoreBare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_studio_core_sandbox
