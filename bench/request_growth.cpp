// How a conversation's model requests grow turn by turn: one-line turns in one conversation through
// the built runtime program over stdio, against the loopback provider, with a 1,000,000-token
// window. Reported: the request body's size at chosen turns, its growth per turn over the last
// stretch against the size of the turn's own new messages, and the summary (compaction) requests
// made per 1,000 messages. A request should grow by what the turn added, not by the history's
// size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"

namespace bench_request_growth {
namespace {

using namespace kovra;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

bool is_summary(const testing::RecordedRequest& request) {
  return request.body.find("\"summary\"") != std::string::npos &&
         request.body.find("checkpoint") != std::string::npos;
}

void BM_RequestGrowth(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  std::vector<double> sizes;
  int summaries = 0;
  for (auto _ : state) {
    FakeProvider provider;
    bench::Folder folder;
    e2e::RunSession session(folder.path(), provider);
    bench::check(session.ready(), "runtime ready");
    std::string conversation_id;
    for (int n = 0; n < turns; ++n) {
      const std::size_t before = provider.request_count();
      provider.push(
          FakeReply::events(e2e::answer_frames("resp_" + std::to_string(n), {"Answer number " + std::to_string(n)})));
      if (n == 0) provider.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Bench\"})"})));
      auto params = e2e::RunSession::start_params("Question number " + std::to_string(n), bench::request_id(n));
      params["settings"].as_object()["context_window"] = 1000000;
      if (!conversation_id.empty()) params["conversation_id"] = conversation_id;
      auto started = session.start(params);
      bench::check(started.has_value(), "run start");
      if (conversation_id.empty()) conversation_id = std::string(started->at("conversation_id").as_string());
      const std::string run_id(started->at("run_id").as_string());
      bench::check(session.event_of(run_id, "run.finished").has_value(), "run finished");
      if (n == 0) {
        bench::check(session.read_until([](const json::Value& l) {
          const auto* e = l.is_object() ? l.as_object().if_contains("event") : nullptr;
          return e != nullptr && e->at("kind") == json::Value("conversation.changed");
        }).has_value(), "title");
      }
      const auto requests = provider.requests_since(before);
      bench::check(!requests.empty(), "a request");
      sizes.push_back(static_cast<double>(requests.front().body.size()));
      if (const char* dump = std::getenv("KOVRA_BENCH_DUMP_TURN"); dump != nullptr && std::atoi(dump) == n + 1) {
        std::fwrite(requests.front().body.data(), 1, requests.front().body.size(), stderr);
      }
      for (const auto& request : requests) summaries += is_summary(request) ? 1 : 0;
    }
  }
  const auto at = [&](int turn) { return turn <= static_cast<int>(sizes.size()) ? sizes[turn - 1] : 0.0; };
  for (const int turn : {1, 10, 30, 60, 120, 250, 500}) {
    if (turn <= turns) state.counters["bytes_turn_" + std::to_string(turn)] = at(turn);
  }
  const int last = static_cast<int>(sizes.size());
  const int from = std::max(1, last - 10);
  state.counters["growth_per_turn_last10"] = (at(last) - at(from)) / std::max(1, last - from);
  state.counters["summaries_per_1000_messages"] = 1000.0 * summaries / (2.0 * turns);
}
BENCHMARK(BM_RequestGrowth)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(60);
      if (!bench::quick()) b->Arg(120);
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_request_growth
