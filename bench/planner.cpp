// Planning one model request over a conversation of 500 messages, 30 of them screenshots of 1 MB
// of base64 each, for a vision model with the o200k_base tokenizer (gpt-4o) in a 200,000-token
// window. Arguments: messages, images. `cold`: the turn plans from an empty cache and reads the whole transcript;
// `warm`: the cache of the previous turn is kept, as between the turns of one run. The message count is varied (images
// in proportion) to show the cost growing linearly with the conversation. `attached`: the screenshots are stored tool
// outputs that the transcript refers to, as the runtime keeps the images tools return.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/agent-core/planner_store.hpp"
#include "../tests/agent-core/scripted_compaction.hpp"
#include "kovra/agent_core/planner.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"

namespace bench_planner {
namespace {

using namespace kovra;
using namespace kovra::agent_core;
using agent_types::context::Message;
using agent_types::context::Part;

std::shared_ptr<agent_core::testing::PlannerStore> conversation(std::int64_t messages, std::int64_t images,
                                                                bool attached) {
  auto store = std::make_shared<agent_core::testing::PlannerStore>();
  const std::int64_t every = images > 0 ? messages / images : messages + 1;
  for (std::int64_t i = 1; i <= messages; ++i) {
    const std::string run = "run-" + std::to_string((i - 1) / 10);
    if (i % every == 0 && i / every <= images) {
      std::string data(1'000'000, 'Q');
      Message shot;
      shot.role = "user";
      if (attached) {
        const std::string blob = "blob-" + std::to_string(i);
        shot.parts = {Part::Text{"Screenshot of the window"},
                      Part::ImageAttachment{"image/png", sha256_hex(data), blob}};
        store->outputs[blob] = std::move(data);
      } else {
        shot.parts = {Part::Text{"Screenshot of the window"}, Part::Image{"image/png", std::move(data)}};
      }
      store->append(run, std::move(shot));
      continue;
    }
    const bool user = i % 2 == 1;
    std::string text =
        user ? "Please look at section " + std::to_string(i) + " of the quarterly report and check the figures."
             : "Section " + std::to_string(i) +
                   " looks consistent: revenue grew by 4 percent, costs by "
                   "2 percent, and the margin notes match the appendix tables.";
    const auto s = store->append(run, Message::from_text(user ? "user" : "assistant", std::move(text)));
    if (user) store->sources.push_back({run, store->rows.back().message, s});
    store->statuses[run] = "completed";
  }
  store->statuses["run-now"] = "running";
  return store;
}

agent_types::settings::Settings vision_model() {
  agent_types::settings::Settings s;
  s.provider = "openai";
  s.model = "gpt-4o";
  s.context_window = 200000;
  s.max_output_tokens = 8192;
  s.supports_vision = true;
  s.supports_tools = true;
  return s;
}

struct Timed {
  Result<planner::PlannedRequest> plan;
  double seconds = 0;
};

// One plan timed on the run's task, as the turn preparation awaits it; handing the result back to
// the benchmark thread and dropping it are left out.
async::Task<Timed> timed_plan(std::shared_ptr<agent_core::testing::PlannerStore> store,
                              std::shared_ptr<agent_core::testing::ScriptedCompaction> adapter,
                              agent_types::settings::Settings settings, planner::ProjectionCacheSlot& cache,
                              std::shared_ptr<const async::Clock> clock) {
  const auto start = std::chrono::steady_clock::now();
  auto plan = co_await planner::build_request(Message::from_text("runtime_state", "run facts"), std::nullopt, store,
                                              adapter, "conv", "run-now", settings, "You are a helpful assistant.",
                                              {}, {}, false, false, async::CancellationToken(), cache, clock);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return Timed{std::move(plan), took.count()};
}

void plan(benchmark::State& state, bool warm, bool attached) {
  async::Runtime runtime;
  auto store = conversation(state.range(0), state.range(1), attached);
  auto adapter = std::make_shared<agent_core::testing::ScriptedCompaction>();
  const auto settings = vision_model();
  const auto clock = async::steady_clock(runtime.executor());
  planner::ProjectionCacheSlot cache;
  if (warm) (void)runtime.block_on(timed_plan(store, adapter, settings, cache, clock));
  std::uint64_t rows = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    if (!warm) cache.reset();
    auto got = runtime.block_on(timed_plan(store, adapter, settings, cache, clock));
    if (!got.plan) {
      state.SkipWithError(got.plan.error().message.c_str());
      break;
    }
    state.SetIterationTime(got.seconds);
    rows = got.plan->rows_read;
    sent = got.plan->messages.size();
  }
  state.counters["rows_read"] = static_cast<double>(rows);
  state.counters["messages_sent"] = static_cast<double>(sent);
}

// {messages, images}: the images in proportion to the messages, and the same conversations without
// images, which shows what the images alone cost.
#define PLAN_SIZES ->Args({125, 8})->Args({250, 15})->Args({500, 30})->Args({125, 0})->Args({250, 0})->Args({500, 0})
BENCHMARK_CAPTURE(plan, cold, false, false) PLAN_SIZES->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(plan, warm, true, false) PLAN_SIZES->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(plan, cold_attached, false, true)->Args({500, 30})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(plan, warm_attached, true, true)->Args({500, 30})->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace bench_planner
