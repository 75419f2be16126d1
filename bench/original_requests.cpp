// Collecting a request's original user requests from a journal of short requests, with the
// four-characters rule and with the o200k_base tokenizer (gpt-4o). `window` cases: 1,000 requests
// in a 200,000-token window, which cuts the collection after a few hundred. `all` cases: a window
// large enough for every request, at 250, 500 and 1,000 requests, so that the time per request
// shows the cost growing linearly with the requests taken.
#include <benchmark/benchmark.h>

#include "../tests/agent-core/paged_sources.hpp"
#include "kovra/agent_core/request_sources.hpp"
#include "kovra/base/async/runtime.hpp"

namespace bench_original_requests {
namespace {

using namespace kovra;
using namespace kovra::agent_core;

void collect(benchmark::State& state, const char* provider, const char* model, std::uint32_t window) {
  const auto requests = static_cast<std::int64_t>(state.range(0));
  async::Runtime runtime;
  auto store = std::make_shared<agent_core::testing::PagedSources>();
  for (std::int64_t s = 1; s <= requests; ++s) {
    const std::string run = "run-" + std::to_string(s / 3);
    store->sources.push_back(ports::RequestSource{
        run, agent_types::context::Message::from_text("user", "Please summarise report " + std::to_string(s)), s});
    store->statuses[run] = s % 5 == 0 ? "cancelled" : "completed";
  }
  agent_types::settings::Settings settings;
  settings.provider = provider;
  settings.model = model;
  settings.context_window = window;
  settings.max_output_tokens = 8192;
  const auto budget = *budget::ContextBudget::make(settings, "You are a helpful assistant.", {});
  const std::vector<ports::RequestSource> own = {
      {"run-now", agent_types::context::Message::from_text("user", "What did I ask before?"), requests + 1}};
  std::size_t taken = 0;
  for (auto _ : state) {
    auto got = runtime.block_on(request_sources::collect(own, store, "conv", "run-now", budget));
    if (!got) state.SkipWithError(got.error().message.c_str());
    taken = got ? (*got)->entries.size() : 0;
    benchmark::DoNotOptimize(taken);
  }
  state.counters["entries"] = static_cast<double>(taken);
}

BENCHMARK_CAPTURE(collect, window_chars4, "local", "m", 200000)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(collect, window_o200k, "openai", "gpt-4o", 200000)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(collect, all_chars4, "local", "m", 10000000)
    ->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(collect, all_o200k, "openai", "gpt-4o", 10000000)
    ->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_original_requests
