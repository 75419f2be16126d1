// A Studio core's outside request the whole way round: a JavaScript core in the worker, in the real
// sandbox, asks the runtime to fetch through its api_key connection; the runtime checks the
// request, reads the key from the desktop's vault (answered over stdio here), sends it to a
// loopback HTTPS service under the declared host name, hides the key in the answer and hands it
// back to the core. One figure is one `studio.core.invoke` of that action over stdio, for a small
// answer and for one of 1 MiB.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/studio_core_wire.hpp"
#include "support/github_peer.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_fetch {
namespace {

using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

constexpr std::string_view kHost = "api.service.example";

// The action fetches the path it is given and reports the status and the body's length.
constexpr std::string_view kCore =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("svc.get":{title:"Get",effect:"read",input:{type:"object",properties:{path:{type:"string"}}},)js"
    R"js(run:async(a)=>{const r=await s.connections.svc.fetch("https://api.service.example"+a.path);)js"
    R"js(return {status:r.status,bytes:(await r.text()).length}}}})}};)js";

fs::path pack(const fs::path& scratch) {
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.fetchbench","name":{"en":"Fetch"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("connections":[{"kind":"api_key","key":"svc","title":{"en":"Service"},"hosts":["api.service.example"],)"
      R"("inject":{"header":{"name":"X-Api-Key"}}}]})");
  files.emplace("core/core.js", kCore);
  ts::write_folder(scratch / "fetch", files);
  const fs::path package = scratch / "fetch.qxstudio";
  ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "fetch").string(), package.string()});
  return package;
}

bool answered(const json::Value& reply) { return reply.is_object() && reply.as_object().contains("result"); }

// One runtime with the Studio installed, its key in the vault and its core started.
struct World {
  testing::HttpsPeer peer{{std::string(kHost)}};
  bench::Folder data;
  bench::Folder home;
  bench::Folder scratch;
  std::map<std::string, json::Value> vault;
  std::unique_ptr<e2e::StudioCoreWire> wire;
  std::string id;

  World() {
    bench::check(peer.ready(), "https peer");
    peer.route("/small", testing::HttpsRoute::json(R"({"ok":true})"), std::string(kHost));
    testing::HttpsRoute large;
    large.body = std::string(std::size_t{1} << 20, 'a');
    peer.route("/large", large, std::string(kHost));
    std::vector<std::string> env = {"HOME=" + home.path().string()};
    for (auto& entry : peer.environment()) env.push_back(std::move(entry));
    wire = std::make_unique<e2e::StudioCoreWire>(data.path(), std::move(env));
    bench::check(wire->initialised(), "runtime ready");
    wire->on_other = [this](const json::Object& line) { answer_vault(line); };
    const auto installed = wire->call("studio.package.install", json::Object{{"path", pack(scratch.path()).string()}});
    bench::check(answered(installed), "install");
    id = std::string(installed.at("result").at("studio").at("id").as_string());
    bench::check(answered(wire->call("studio.connection.set",
                                     json::Object{{"id", id}, {"key", "svc"}, {"secret", "bench-key-0123"}})),
                 "key set");
    bench::check(answered(wire->call("studio.tools", json::Object{{"id", id}})), "core start");
  }

  // The desktop app's vault, in memory: the Studio operations only.
  void answer_vault(const json::Object& line) {
    const auto* asked = line.if_contains("secret_request");
    if (asked == nullptr || !asked->is_object()) return;
    const auto& secret = asked->as_object();
    const std::string record(secret.at("connection_id").as_string());
    const std::string op(secret.at("op").as_string());
    json::Object params{{"nonce", secret.at("nonce")}, {"ok", true}};
    if (op == "studio.save") vault[record] = secret.at("value");
    if (op == "studio.read") params["value"] = vault.count(record) ? vault[record] : json::Value(nullptr);
    if (op == "studio.clear") vault.erase(record);
    wire->send("mcp.secret.resolve", std::move(params));
  }

  void fetch(const std::string& path) {
    const auto reply = wire->call("studio.core.invoke", json::Object{{"id", id},
                                                                      {"action", "svc.get"},
                                                                      {"arguments", json::Object{{"path", path}}}});
    bench::check(answered(reply), "invoke");
    const auto& shown = reply.at("result").at("data").at("structuredContent");
    bench::check(shown.at("status") == json::Value(200), "status 200");
  }
};

World& world() {
  static World shared;
  return shared;
}

void BM_CoreFetchRoundTrip(benchmark::State& state, const char* path) {
  auto& w = world();
  w.fetch(path);  // the first request opens the connection to the service
  for (auto _ : state) w.fetch(path);
}

BENCHMARK_CAPTURE(BM_CoreFetchRoundTrip, small_answer, "/small")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CoreFetchRoundTrip, answer_1MiB, "/large")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_studio_fetch
