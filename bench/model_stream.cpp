// Small text-delta frames from the loopback provider through the HTTP client, the event-stream
// reader, the Responses codec, the frame observer and the streamed call into engine events; and
// how long a cancelled call takes to end.

#include <benchmark/benchmark.h>

#include <future>

#include "bench_support.hpp"
#include "kovra/agent_model/stream_call.hpp"
#include "kovra/base/async/runtime.hpp"
#include "support/fake_provider.hpp"

namespace bench_model_stream {
namespace {

using namespace kovra;
using namespace kovra::agent_model;

// One benchmark pushes a long scripted reply through the streamed call and counts the events that
// reach the sink; the other cancels a call whose stream stays open and times only its end. Both
// build fresh call inputs for each iteration, since a call takes ownership of them, and queue the
// reply on the fake provider before the call starts. The sinks run inside the call, so they report
// back to the benchmark through shared pointers.
model::CallInputs inputs(const std::string& endpoint) {
  model::CallInputs in;
  in.messages.push_back(agent_types::context::Message::from_text("user", "Write."));
  in.request_id = "bench";
  in.settings.provider = "openai";
  in.settings.model = "gpt-5.1";
  in.target = ClientTarget{ModelIdentity{AdapterKind::openai_resp, "gpt-5.1", false}, "openai", endpoint,
                           crypto::SecretBuffer(std::string_view("sk-bench"))};
  return in;
}

// Builds the reply as pieces of whole frames without delays. A delta frame is 144 bytes, so a
// piece is closed after about 456 frames (456 * 144 = 65,664, just over 65,536).
testing::FakeReply text_frames(std::size_t frames) {
  std::string body = "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_b\"}}\n\n";
  testing::FakeReply reply;
  for (std::size_t i = 0; i < frames; ++i) {
    body += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\","
            "\"output_index\":0,\"content_index\":0,\"delta\":\"word \"}\n\n";
    if (body.size() > 64 * 1024) {
      reply.body.push_back({std::chrono::milliseconds(0), std::move(body)});
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      body.clear();
    }
  }
  // Added after the loop, so the end record always comes last, behind any frames that did not fill
  // a piece, and is present even with zero frames.
  body +=
      "data: "
      "{\"type\":\"response.completed\",\"response\":{\"id\":\"resp_b\",\"status\":\"completed\",\"output\":[]}}\n\n";
  reply.body.push_back({std::chrono::milliseconds(0), std::move(body)});
  return reply;
}

// state.range(1) = 1 turns web search on, so every frame also passes the hosted capture.
void BM_TextDeltaFramesToEngineEvents(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const bool hosted = state.range(1) == 1;
  testing::FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 1}};
  // Built once outside the loop; each iteration queues a copy, so assembling the text is not
  // timed.
  const auto reply = text_frames(frames);
  std::size_t events = 0;
  for (auto _ : state) {
    provider.push(reply);
    // Copies of the sink share this counter, so the total is readable here after the call ends.
    auto count = std::make_shared<std::size_t>(0);
    agent_core::ports::ModelEventSink sink = [count](agent_core::ports::ModelEvent) -> Result<void> {
      ++*count;
      return ok();
    };
    auto in = inputs(provider.base_url());
    if (hosted) {
      in.settings.model = "gpt-5";
      in.settings.web_search.emplace();
      auto snapshot = std::make_shared<hosted::ExecutionSnapshot>();
      // The snapshot gets its own clone of the target, taken before the inputs are moved into the
      // call.
      snapshot->target_ = in.target.clone();
      snapshot->scope = std::string(64, 'b');
      snapshot->capability = hosted::capability("openai", "gpt-5");
      in.snapshot = snapshot;
    }
    auto done = runtime.block_on(model::stream_call(std::make_shared<const model::CallInputs>(std::move(in)),
                                                    std::make_shared<model::AttemptState>(), sink, {}));
    if (!done) state.SkipWithError(done.error().message.c_str());
    events += *count;
  }
  // Both figures count events delivered to the sink, summed over all iterations.
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// Real time is used because the work runs on the runtime's thread while the benchmark thread
// waits, and that thread's CPU time would miss it.
BENCHMARK(BM_TextDeltaFramesToEngineEvents)
    ->Args({kovra::bench::sized(200000, 20000), 0})
    ->Args({kovra::bench::sized(200000, 20000), 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From the cancel to the end of the call, while the provider holds the stream open.
void BM_CancelMidStream(benchmark::State& state) {
  testing::FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  for (auto _ : state) {
    // One text frame, then no end record: the stream stays open.
    auto reply = testing::FakeReply::events({R"({"type":"response.output_text.delta","delta":"word"})"});
    reply.ending = testing::FakeReply::Ending::stall;
    provider.push(reply);
    // A new token for each iteration, since the previous one has been cancelled.
    async::CancellationToken token;
    auto first = std::make_shared<std::promise<void>>();
    auto seen = std::make_shared<bool>(false);
    agent_core::ports::ModelEventSink sink = [first, seen](agent_core::ports::ModelEvent) -> Result<void> {
      // Only the first event may fulfil the promise: a second set_value would throw.
      if (!*seen) {
        *seen = true;
        first->set_value();
      }
      return ok();
    };
    auto call = model::stream_call(std::make_shared<const model::CallInputs>(inputs(provider.base_url())),
                                   std::make_shared<model::AttemptState>(), sink, token);
    // Spawned rather than blocked on, which leaves this thread free to cancel while the call is
    // running.
    auto handle = async::spawn(runtime.executor(), std::move(call));
    // Waits until an event has arrived, so the cancel hits a stream in progress and not a
    // connection being set up.
    first->get_future().wait();
    // Taken just before the cancel: connecting and waiting for the first event stay out of the
    // measured time.
    const auto start = std::chrono::steady_clock::now();
    token.cancel();
    handle.join_blocking();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
// The iteration count is fixed because the library would otherwise choose it from the short manual
// times, without regard to the untimed set-up of each call.
BENCHMARK(BM_CancelMidStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace bench_model_stream
