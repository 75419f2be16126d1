// Run starts that gather Studio contexts: 20 runs started in one write through the built runtime
// over stdio, with 0, 10 and 20 Studio cores connected (JavaScript cores in the worker, in the real
// sandbox), each answering its context action with a count from its store. The gate admits one start at a time and
// refuses the others, which are sent again; the figure is the time until all 20 were admitted. One runtime serves all
// three sizes: its Studios are installed once and their pages opened as the size grows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_run_context {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Quick: a fifth of the Studios.
const int kStudios = bench::sized(20, 4);
constexpr int kStarts = 20;

// A JavaScript core in the worker: a small package, so setting up 20 Studios stays cheap.
constexpr std::string_view kContextScript =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("notes.list":{title:"Ghi chú",effect:"read",context:true,)js"
    R"js(run:()=>s.stores.main.all("SELECT count(*) AS n FROM notes")}})}};)js";

fs::path pack(const fs::path& scratch, int n) {
  const std::string name = "s" + std::to_string(n);
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.bench)" + std::to_string(n) + R"(","name":{"en":"Bench"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}]})");
  files.emplace("migrations/main/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  files.emplace("core/core.js", kContextScript);
  ts::write_folder(scratch / name, files);
  const fs::path package = scratch / (name + ".qxstudio");
  ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / name).string(), package.string()});
  return package;
}

bool answered(const std::optional<json::Value>& reply) { return reply && reply->as_object().contains("result"); }

// One runtime with kStudios installed Studios; `open` starts cores up to a count.
struct World {
  FakeProvider provider;
  bench::Folder data;
  bench::Folder scratch;
  std::unique_ptr<e2e::RunSession> session;
  std::vector<std::string> ids;
  int opened = 0;
  int next_request = 0;

  World() {
    // Every model request, the runs' and the titles', is answered at once.
    for (int i = 0; i < 400; ++i) provider.push(FakeReply::events(e2e::answer_frames("r" + std::to_string(i), {"Ok"})));
    session = std::make_unique<e2e::RunSession>(data.path(), provider);
    bench::check(session->ready(), "runtime ready");
    bench::check(answered(session->call("account.session", json::Object{{"identity", "person@example.com"}})),
                 "account");
    for (int n = 0; n < kStudios; ++n) {
      const auto installed =
          session->call("studio.package.install", json::Object{{"path", pack(scratch.path(), n).string()}});
      bench::check(answered(installed), "install");
      ids.emplace_back(installed->at("result").at("studio").at("id").as_string());
    }
  }

  void open(int count) {
    for (; opened < count; ++opened) {
      bench::check(answered(session->call("studio.tools", json::Object{{"id", ids[opened]}})), "core start");
    }
  }
};

World& world() {
  static World shared;
  return shared;
}

// Sends the starts in one write; answers the run ids admitted and how many were refused.
std::pair<std::vector<std::string>, std::vector<int>> send_starts(World& w, const std::vector<int>& numbers) {
  std::string lines;
  std::set<std::string> waiting;
  for (const int n : numbers) {
    const std::string id = "s" + std::to_string(n);
    waiting.insert(id);
    lines +=
        json::to_string(e2e::request(id, "run.start", e2e::RunSession::start_params("Bench", bench::request_id(n)))) +
        "\n";
  }
  bench::check(w.session->program().write_raw(lines), "write starts");
  std::vector<std::string> runs;
  std::vector<int> refused;
  while (!waiting.empty()) {
    auto reply = w.session->read_until([&](const json::Value& line) {
      const auto* id = line.is_object() ? line.as_object().if_contains("id") : nullptr;
      return id != nullptr && id->is_string() && waiting.contains(std::string(id->as_string()));
    });
    bench::check(reply.has_value(), "start reply");
    const std::string id(reply->at("id").as_string());
    waiting.erase(id);
    if (reply->as_object().contains("result")) {
      runs.emplace_back(reply->at("result").at("run_id").as_string());
    } else {
      refused.push_back(std::stoi(id.substr(1)));
    }
  }
  return {runs, refused};
}

void wait_finished(World& w, std::set<std::string> runs) {
  for (const auto& event : w.session->events_seen()) {
    if (event.at("kind") == json::Value("run.finished")) runs.erase(std::string(event.at("run_id").as_string()));
  }
  while (!runs.empty()) {
    auto line = w.session->read_until([&](const json::Value& l) {
      const auto* event = l.is_object() ? l.as_object().if_contains("event") : nullptr;
      return event != nullptr && event->at("kind") == json::Value("run.finished") &&
             runs.contains(std::string(event->at("run_id").as_string()));
    });
    bench::check(line.has_value(), "run.finished");
    runs.erase(std::string(line->at("event").at("run_id").as_string()));
  }
}

void BM_ConcurrentRunStartsWithStudios(benchmark::State& state) {
  auto& w = world();
  w.open(static_cast<int>(state.range(0)));
  int refusals = 0;
  for (auto _ : state) {
    std::vector<int> numbers;
    for (int i = 0; i < kStarts; ++i) numbers.push_back(++w.next_request);
    std::set<std::string> runs;
    const auto began = Clock::now();
    while (!numbers.empty()) {
      auto [admitted, refused] = send_starts(w, numbers);
      runs.insert(admitted.begin(), admitted.end());
      refusals += static_cast<int>(refused.size());
      numbers = std::move(refused);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    wait_finished(w, runs);
  }
  state.counters["studios"] = static_cast<double>(state.range(0));
  state.counters["refused_starts"] = refusals;
}
BENCHMARK(BM_ConcurrentRunStartsWithStudios)
    ->Arg(0)
    ->Arg(kStudios / 2)
    ->Arg(kStudios)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_studio_run_context
