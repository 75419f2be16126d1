// MCP over stdio against the reference server of the protocol's authors (installed by
// scripts/setup): tool calls per second on one connection (echo, answered at once, so the figure
// is the client's and the pipe's), and the time from the start of a connection to the catalogued
// tool list (spawning node, the handshake and the ingestion of its tools).

#include <filesystem>

#include <benchmark/benchmark.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_mcp/connection.hpp"


namespace bench_mcp_stdio {
namespace {

namespace mcp = kovra::tools_mcp;
namespace json = kovra::json;

const std::string kEverything =
    "/var/cache/kovra/mcp-peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

mcp::ConnectionConfig everything() {
  mcp::ConnectionConfig config;
  config.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  config.name = "Everything";
  config.transport.value = mcp::TransportConfig::Stdio{"node", {kEverything, "stdio"}, "/", {}};
  return config;
}

std::shared_ptr<mcp::ServerBinding> connect_once(kovra::async::Runtime& runtime, mcp::Catalog& catalog) {
  auto attempt = catalog.begin_connect(everything());
  if (!attempt) return nullptr;
  auto connected = runtime.block_on(
      mcp::connect(std::move(*attempt), mcp::ResolvedSecrets{}, {}, kovra::async::steady_clock(runtime.executor())));
  if (!connected) return nullptr;
  auto binding = connected->binding;
  if (!catalog.finish_connect(std::move(*connected))) return nullptr;
  return binding;
}

void BM_ConnectToCatalog(benchmark::State& state) {
  if (!std::filesystem::exists(kEverything)) return state.SkipWithError("no MCP test server");
  kovra::async::Runtime runtime;
  mcp::Catalog catalog;
  catalog.set_identity("bench");
  for (auto _ : state) {
    auto binding = connect_once(runtime, catalog);
    if (!binding) return state.SkipWithError("connect failed");
    benchmark::DoNotOptimize(binding->tools.size());
  }
}
BENCHMARK(BM_ConnectToCatalog)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ToolCallsPerSecond(benchmark::State& state) {
  if (!std::filesystem::exists(kEverything)) return state.SkipWithError("no MCP test server");
  kovra::async::Runtime runtime;
  mcp::Catalog catalog;
  catalog.set_identity("bench");
  auto binding = connect_once(runtime, catalog);
  if (!binding) return state.SkipWithError("connect failed");
  const mcp::CatalogTool* echo = nullptr;
  for (const auto& tool : binding->tools) {
    if (tool.name == "echo") echo = &tool;
  }
  if (echo == nullptr) return state.SkipWithError("no echo tool");
  auto target = catalog.target(mcp::public_copy(*echo));
  for (auto _ : state) {
    auto out = runtime.block_on(mcp::call_tool(*target, json::Object{{"message", "ping"}}, {}, {}, {}));
    if (!out || out->at("status") != "completed") return state.SkipWithError("call failed");
  }
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolCallsPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_mcp_stdio
