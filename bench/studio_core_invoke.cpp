// One trivial action of a Studio's core, from the page's request to its reply: the built runtime
// over stdio, `studio.core.invoke` through the MCP catalog into a native core of ours running in
// the real sandbox. The core is started once, before the timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_core_invoke {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// Set-up runs in a fixed order, initialising the runtime, opening an account, installing, trusting
// and invoking once, because each step relies on the ones before it. Every request goes through
// call, which sends it and then reads lines until one carries the same id. Lines with another id
// are dropped, and a null value comes back when reading yields nothing more. The timed loop
// repeats the same invocation, one request at a time.
json::Value reply_to(e2e::RuntimeProcess& program, const std::string& id) {
  while (auto line = program.read_reply(120s)) {
    if (line->is_object() && line->as_object().contains("id") && line->at("id") == json::Value(id)) return *line;
  }
  return nullptr;
}

// The object test comes first so that the null from reply_to counts as unanswered instead of being
// searched for a key.
bool answered(const json::Value& reply) { return reply.is_object() && reply.as_object().contains("result"); }

// Finish one call before starting the next: the wait discards other replies, so a second
// outstanding request could lose its answer. Ids must also stay distinct within the session.
json::Value call(e2e::RuntimeProcess& program, const std::string& id, std::string_view method, json::Value params) {
  program.send(e2e::request(id, method, std::move(params)));
  return reply_to(program, id);
}

void BM_StudioCoreInvokeRoundTrip(benchmark::State& state) {
  e2e::TempDir data;
  e2e::TempDir scratch;
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.page","name":{"en":"Page"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core"})");
  // This path is the manifest's core/{os}-{arch}/core with linux and x86_64 filled in, so the
  // package carries a core for that platform alone.
  files.emplace("core/linux-x86_64/core", ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  ts::write_folder(scratch.path() / "page", files);
  const fs::path package = scratch.path() / "page.qxstudio";
  ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / "page").string(), package.string()});

  e2e::RuntimeProcess program;
  if (!answered(call(program, "init", "runtime.init", e2e::init_params(data.path())))) {
    return state.SkipWithError("runtime.init failed");
  }
  call(program, "account", "account.session", json::Object{{"identity", "person@example.com"}});
  const auto installed = call(program, "install", "studio.package.install", json::Object{{"path", package.string()}});
  if (!answered(installed)) return state.SkipWithError(("install failed: " + json::to_string(installed)).c_str());
  // Trusting and invoking both use the id the runtime reported for the installed Studio.
  const std::string id(installed.at("result").at("studio").at("id").as_string());
  call(program, "trust", "studio.trust.set", json::Object{{"id", id}, {"trusted", true}});
  const json::Object invoke{{"id", id}, {"action", "folders.show"}, {"arguments", json::Object{}}};
  // This untimed invocation makes sure the core is up, so its start-up cost stays out of the first
  // iteration.
  if (!answered(call(program, "first", "studio.core.invoke", invoke)))
    return state.SkipWithError("the core did not start");

  int next = 0;
  for (auto _ : state) {
    const std::string request = "i" + std::to_string(++next);
    const auto reply = call(program, request, "studio.core.invoke", invoke);
    // A reply with a result can still report an action that did not complete, so the status is
    // compared too; it is read only once answered has confirmed the result exists.
    if (!answered(reply) || reply.at("result").at("status") != json::Value("completed")) {
      state.SkipWithError(("invoke failed: " + json::to_string(reply)).c_str());
      break;
    }
  }
  // Input is closed before waiting, so the runtime sees the end of its requests and can exit.
  program.close_input();
  program.wait_exit();
}
// The work happens in other processes, so wall time is measured; this process's CPU time would
// miss most of it.
BENCHMARK(BM_StudioCoreInvokeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_studio_core_invoke
