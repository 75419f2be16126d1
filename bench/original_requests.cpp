// Collecting a request's original user requests from a journal of 1,000 short requests, with the
// four-characters rule and with the o200k_base tokenizer (gpt-4o), in a 200,000-token window.
#include <benchmark/benchmark.h>

#include "../tests/agent-core/paged_sources.hpp"
#include "kovra/agent_core/request_sources.hpp"
#include "kovra/base/async/runtime.hpp"

namespace {

using namespace kovra;
using namespace kovra::agent_core;

void collect(benchmark::State& state, const char* provider, const char* model) {
  async::Runtime runtime;
  auto store = std::make_shared<agent_core::testing::PagedSources>();
  for (std::int64_t s = 1; s <= 1000; ++s) {
    const std::string run = "run-" + std::to_string(s / 3);
    store->sources.push_back(ports::RequestSource{
        run, agent_types::context::Message::from_text("user", "Please summarise report " + std::to_string(s)), s});
    store->statuses[run] = s % 5 == 0 ? "cancelled" : "completed";
  }
  agent_types::settings::Settings settings;
  settings.provider = provider;
  settings.model = model;
  settings.context_window = 200000;
  settings.max_output_tokens = 8192;
  const auto budget = *budget::ContextBudget::make(settings, "You are a helpful assistant.", {});
  const std::vector<ports::RequestSource> own = {
      {"run-now", agent_types::context::Message::from_text("user", "What did I ask before?"), 1001}};
  std::size_t taken = 0;
  for (auto _ : state) {
    auto got = runtime.block_on(request_sources::collect(own, store, "conv", "run-now", budget));
    if (!got) state.SkipWithError(got.error().message.c_str());
    taken = got ? got->entries.size() : 0;
    benchmark::DoNotOptimize(taken);
  }
  state.counters["entries"] = static_cast<double>(taken);
}

BENCHMARK_CAPTURE(collect, chars4, "local", "m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(collect, o200k, "openai", "gpt-4o")->Unit(benchmark::kMillisecond);

}  // namespace
