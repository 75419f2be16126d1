// An agent run's queries of a Studio's store through the built runtime over stdio: runs whose
// model asks for 0 and for 10 `studio_data_query` calls, one after another, on a Studio whose
// native core is connected and whose store holds 500 rows, each query a page of 50 of them. The
// figure is the run from its start to its end; what the ten queries add is the difference of the
// two sizes, reported per query as `query_ms` on the run of ten (a model turn each included), and
// `call_ms` is a query call alone, from its "tool.started" line to its "tool.finished" line.
//
// KOVRA_BENCH_RUNTIME names another built runtime (with its worker beside it), so that the same
// runs time another tree's programs: a figure is only worth quoting beside the one of its base.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_agent_queries {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

const int kRuns = bench::sized(10, 2);

fs::path pack(const fs::path& scratch) {
  const std::string id = "com.example.queries";
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":")" + id + R"(","name":{"en":"Queries"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}]})");
  files.emplace("migrations/main/0001_init.sql",
                "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT NOT NULL, price REAL);\n"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                "INSERT INTO items SELECT i, 'item number '||i, i*1.25 FROM n;\n");
  files.emplace("core/linux-x86_64/core", ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  ts::write_folder(scratch / "queries", files);
  const fs::path package = scratch / "queries.qxstudio";
  const auto packed =
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "queries").string(), package.string()});
  bench::check(packed.status == 0, "pack");
  return package;
}

bool answered(const std::optional<json::Value>& reply) { return reply && reply->as_object().contains("result"); }

std::string runtime_program() {
  const char* other = std::getenv("KOVRA_BENCH_RUNTIME");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(KOVRA_RUNTIME_PROGRAM);
}

// One runtime with the Studio installed, trusted and its core connected.
struct World {
  FakeProvider provider;
  bench::Folder data;
  bench::Folder scratch;
  bench::Folder home;
  std::unique_ptr<e2e::RunSession> session;
  std::string store;
  json::Array tool_ids;
  int next_request = 0;
  // From each query's "tool.started" line to its "tool.finished" line, as they arrive.
  Clock::duration call_time{};
  int calls = 0;

  World() {
    auto program = std::make_unique<e2e::RuntimeProcess>(
        std::vector<std::string>{}, std::vector<std::string>{"HOME=" + home.path().string()}, runtime_program());
    session = std::make_unique<e2e::RunSession>(std::move(program), data.path(), provider);
    bench::check(session->ready(), "runtime ready");
    bench::check(answered(session->call("account.session", json::Object{{"identity", "person@example.com"}})),
                 "account");
    const auto installed =
        session->call("studio.package.install", json::Object{{"path", pack(scratch.path()).string()}});
    bench::check(answered(installed), "install");
    const std::string id(installed->at("result").at("studio").at("id").as_string());
    bench::check(answered(session->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}})), "trust");
    const auto tools = session->call("studio.tools", json::Object{{"id", id}});
    bench::check(answered(tools), "core start");
    tool_ids = tools->at("result").at("agent_tool_ids").as_array();
    store = id + ":main";
  }

  // One run whose model asks for `queries` calls one after another; the time from its start to
  // its end, once every output came back as rows.
  Clock::duration run(int queries) {
    const std::size_t before = provider.requests().size();
    std::vector<std::string> ids;
    for (int q = 0; q < queries; ++q) {
      const std::string call = "c" + std::to_string(++next_request);
      ids.push_back(call);
      const json::Object arguments{{"store", store}, {"sql", "SELECT * FROM items WHERE id > " + std::to_string(q)}};
      provider.push(FakeReply::events(e2e::call_frames("resp_" + call, {{call, "studio_data_query", arguments}})));
    }
    provider.push(FakeReply::events(e2e::answer_frames("resp_done", {"Done."})));
    provider.push(FakeReply::events(e2e::answer_frames("resp_title", {R"({\"title\":\"Queries\"})"})));
    auto params = e2e::RunSession::start_params("Read the items", bench::request_id(++next_request));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "scoped";
    params["permissions"].as_object()["mcp_tools"] = tool_ids;
    const auto began = Clock::now();
    const auto started = session->start(params);
    bench::check(started.has_value(), "run start");
    const std::string run_id(started->at("run_id").as_string());
    std::map<std::string, Clock::time_point> call_started;
    const auto finished = session->read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      if (event == nullptr || event->at("run_id") != json::Value(run_id)) return false;
      const auto& kind = event->at("kind");
      if (kind == json::Value("tool.started") || kind == json::Value("tool.finished")) {
        const std::string call(event->at("data").at("call_id").as_string());
        if (kind == json::Value("tool.started")) {
          call_started[call] = Clock::now();
        } else if (call_started.contains(call)) {
          call_time += Clock::now() - call_started.at(call);
          ++calls;
        }
      }
      return kind == json::Value("run.finished");
    });
    const auto took = Clock::now() - began;
    bench::check(finished.has_value(), "run.finished");
    bench::check(finished->at("event").at("data").at("status") == json::Value("completed"), "completed");
    // The title's request too, so that no reply is left for the next run.
    const std::size_t expected = before + static_cast<std::size_t>(queries) + 2;
    for (int i = 0; i < 400 && provider.requests().size() < expected; ++i) std::this_thread::sleep_for(5ms);
    for (const auto& call : ids) {
      bool rows = false;
      for (const auto& sent : provider.requests()) {
        const auto output = e2e::call_output(sent.body, call);
        const auto* data = output ? output->as_object().if_contains("data") : nullptr;
        if (data != nullptr && data->is_object() && data->as_object().contains("rows")) rows = true;
      }
      bench::check(rows, "query rows");
    }
    return took;
  }
};

World& world() {
  static World shared;
  return shared;
}

void BM_AgentRunQueries(benchmark::State& state) {
  auto& w = world();
  const int queries = static_cast<int>(state.range(0));
  // A first run of each size warms what a first run pays once (the conversation tables, the
  // statement pool).
  (void)w.run(queries);
  w.call_time = {};
  w.calls = 0;
  Clock::duration total{};
  int runs = 0;
  for (auto _ : state) {
    const auto took = w.run(queries);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    total += took;
    ++runs;
  }
  state.counters["queries"] = queries;
  static double empty_ms = 0;
  const double run_ms = std::chrono::duration<double, std::milli>(total).count() / runs;
  if (queries == 0) empty_ms = run_ms;
  if (queries > 0 && empty_ms > 0) state.counters["query_ms"] = (run_ms - empty_ms) / queries;
  if (w.calls > 0) state.counters["call_ms"] = std::chrono::duration<double, std::milli>(w.call_time).count() / w.calls;
}
BENCHMARK(BM_AgentRunQueries)->Arg(0)->Arg(10)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_studio_agent_queries
