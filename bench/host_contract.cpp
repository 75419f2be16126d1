// The request check of the host methods: the host contract's first compile, paid by the first
// host request (usually `runtime.init`, so it lies on the path to the runtime's first reply), the
// check of an ordinary host request, and of the largest host lines the wire admits.

#include <benchmark/benchmark.h>

#include <string>

#include "kovra/base/json.hpp"
#include "kovra/runtime/host_contract/schema.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace bench_host_contract {
namespace {

namespace host_contract = kovra::runtime::host_contract;
namespace json = kovra::json;
namespace rpc = kovra::runtime::rpc;

json::Value runtime_init() {
  return rpc::request_value(
      {"init-1", "runtime.init",
       json::Object{{"protocol_version", 3}, {"run_recovery_v1", true}, {"terminal_run_recovery_v1", true},
                    {"key", std::string(64, 'a')}, {"data_dir", "/home/user/.config/Kovra/data"},
                    {"node", "/opt/Kovra/kovra"}, {"worker", "/opt/Kovra/resources/worker.js"},
                    {"extension_origins", json::Array{"chrome-extension://abcdefghijklmnop"}},
                    {"workspace_id", "workspace:0f8fad5b-d9cb-469f-a165-70867728950e"}}});
}

// A rendered page at the image limit.
json::Value preview_answer() {
  return rpc::request_value({"img-1", "studio.preview.resolve",
                             json::Object{{"nonce", "n"}, {"ok", true}, {"content_type", "image/png"},
                                          {"image_base64", std::string(12000000, 'A')}}});
}

// 64 skills of 200 KB each.
json::Value system_skills() {
  json::Array skills;
  for (int i = 0; i < 64; ++i) {
    skills.emplace_back(json::Object{{"descriptor", json::Object{{"id", "skill-" + std::to_string(i)}}},
                                     {"files", json::Array{std::string(200000, 's')}}});
  }
  return rpc::request_value({"sk-1", "skills.system", json::Object{{"skills", std::move(skills)}}});
}

const rpc::HostValidator& validator() {
  static const rpc::HostValidator built = rpc::HostValidator::build(host_contract::host_schema()).value();
  return built;
}

// Parse and compile the document and check the first `runtime.init`, as the first host request does.
void BM_HostFirstRuntimeInit(benchmark::State& state) {
  const json::Value request = runtime_init();
  for (auto _ : state) {
    auto document = json::parse(host_contract::schema_text());
    auto built = rpc::HostValidator::build(document.value());
    benchmark::DoNotOptimize(built.value().accepts(request));
  }
}
BENCHMARK(BM_HostFirstRuntimeInit)->Unit(benchmark::kMillisecond);

void check(benchmark::State& state, const json::Value& request) {
  if (!validator().accepts(request)) state.SkipWithError("request refused");
  for (auto _ : state) benchmark::DoNotOptimize(validator().accepts(request));
}

void BM_HostCheckRuntimeInit(benchmark::State& state) { check(state, runtime_init()); }
BENCHMARK(BM_HostCheckRuntimeInit)->Unit(benchmark::kMicrosecond);

void BM_HostCheckPreviewImage(benchmark::State& state) { check(state, preview_answer()); }
BENCHMARK(BM_HostCheckPreviewImage)->Unit(benchmark::kMillisecond);

void BM_HostCheckSystemSkills(benchmark::State& state) { check(state, system_skills()); }
BENCHMARK(BM_HostCheckSystemSkills)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_host_contract
