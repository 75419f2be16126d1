// One model call: its stream journaled in order under the byte bound, cancellation, the failures
// that close the stream, and model.completed.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fakes.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/model_call.hpp"
#include "kovra/agent_core/recovery.hpp"

namespace kovra::agent_core {
namespace {

using engine::call_model;
using engine::ModelCall;
using ports::ModelEvent;

ModelEvent text_delta(std::string t) { return ModelEvent::TextDelta{std::move(t)}; }

ports::ModelResponse answer(std::string t, bool truncated = false) {
  ports::ModelResponse r;
  r.message = fakes::assistant(std::move(t));
  r.usage = json::Object{{"input_tokens", 10}, {"output_tokens", 2}};
  r.truncated = truncated;
  return r;
}

// Posts to the coroutine's own executor and resumes from there, so other work queued on it gets a
// turn. The retry and polling loops below await it on each pass instead of holding a worker
// thread.
async::Task<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable_t<async::Executor>{});
}

// Gives each test its own runtime, fakes, request and agent. The agent is built from the same
// shared pointers that the tests keep, so a script or hook set on `journal`, `model` or `host` in
// a test body reaches the agent already built. A test that replaces one of those pointers has to
// build the agent again.
class ModelCallTest : public ::testing::Test {
 protected:
  ModelCallTest() {
    journal->add_run(fakes::run_record());
    auto built = engine::Agent::create(journal, model, policy, {});
    EXPECT_TRUE(built);
    // The agent sits in an optional because `create` returns a Result: it can only be filled in
    // once that has succeeded, and a later `emplace` can swap it for another.
    agent.emplace(std::move(*built));
    agent->set_host(host);
    request.settings.model = "test-model";
    request.system = "Be brief.";
    request.messages = {agent_types::context::Message::from_text("user", "hello")};
    request.tools = {fakes::definition("files_write")};
  }

  // Runs one model call to its end on the runtime while the test thread waits, using the record
  // registered in the constructor and the manual clock. A test that has to act during the call
  // spawns `call_model` itself instead.
  Result<ModelCall> call(bool summary = false, async::CancellationToken token = {}) {
    return fakes::run(runtime, call_model(*agent, fakes::run_record(), std::move(token), request, summary, clock));
  }

  // Returns a copy of the events of the first stream in the journal, or nothing when no stream was
  // opened. It suits tests that make a single call; after several calls it would still show just
  // one stream. The lock is needed because writes happen on the runtime's threads.
  std::vector<ModelEvent> journaled() const {
    std::lock_guard lock(journal->mutex);
    for (const auto& [id, stream] : journal->streams) return stream.events;
    return {};
  }

  // Declared first and so destroyed last: the agent and the fakes go before the runtime whose
  // threads may have used them.
  async::Runtime runtime{async::RuntimeOptions{.threads = 4, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeModel> model = std::make_shared<fakes::FakeModel>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  // Time stands still until a test advances it, which makes the measured latency an exact number.
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::optional<engine::Agent> agent;
  ports::ModelRequest request;
};

TEST_F(ModelCallTest, ATurnRequestJournalsItsStreamAndReportsCompletion) {
  model->script.push_back(fakes::ModelTurn{{text_delta("Hel"), text_delta("lo")}, answer("Hello")});
  auto result = call();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->response.message.text_content(), "Hello");
  EXPECT_EQ(result->stream_id.size(), 36u);
  // One id ties the records together: the port receives the id under which the journal opened the
  // stream, and the provider operation below is filed under it too.
  EXPECT_EQ(model->stream_ids, std::vector<std::string>{result->stream_id});

  auto log = journal->log();
  // The order is part of the contract: the stream is open before the provider operation is
  // recorded, and completion comes last. The log has no close entry, since a successful call
  // leaves its stream open, and the writes of single stream events are not listed in it.
  EXPECT_EQ(log, (std::vector<std::string>{"watch_skills", "open_model_stream", "begin_provider_operation",
                                           "append_event:model.completed"}));
  EXPECT_EQ(journaled(), (std::vector<ModelEvent>{text_delta("Hel"), text_delta("lo")}));
  auto stream = journal->stream(result->stream_id);
  EXPECT_FALSE(stream.summary);
  EXPECT_FALSE(stream.closed);

  // Computed again from the request as the test holds it, so the check fails if the call changes
  // the settings, system text, messages or tools of a turn before taking the fingerprint.
  auto fingerprint = recovery::model_fingerprint(request.settings, request.system, request.messages, request.tools);
  ASSERT_EQ(journal->provider_operations.size(), 1u);
  EXPECT_EQ(journal->provider_operations[0].first, result->stream_id);
  EXPECT_EQ(journal->provider_operations[0].second, *fingerprint);

  auto events = journal->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = events[0].payload.as_object();
  ASSERT_EQ(payload.size(), 3u);
  // Keys are compared by position, not just looked up, so reordering the fields of the payload
  // fails here.
  EXPECT_EQ(payload.begin()[0].key(), "usage");
  EXPECT_EQ(payload.begin()[1].key(), "latency_ms");
  EXPECT_EQ(payload.begin()[2].key(), "truncated");
  EXPECT_EQ(payload.at("usage"), (json::Value(json::Object{{"input_tokens", 10}, {"output_tokens", 2}})));
  // The clock was not advanced, so just the type is checked here; the next test checks the value.
  EXPECT_TRUE(payload.at("latency_ms").is_uint64());
  EXPECT_EQ(payload.at("truncated"), json::Value(false));
}

TEST_F(ModelCallTest, LatencyIsMeasuredOnTheGivenClock) {
  // The clock moves while the port is being called, before its task has run. The result is 1234
  // only if the start time was read before the port was invoked and the end time after it.
  model->on_call = [clock = clock](std::string, ports::ModelRequest, ports::ModelEventSink,
                                   async::CancellationToken) -> async::Task<Result<ports::ModelResponse>> {
    clock->advance(std::chrono::milliseconds(1234));
    // The coroutine is a lambda without captures because captures live in the closure object, not
    // in the coroutine frame, and this closure is a temporary that is gone after the return.
    return []() -> async::Task<Result<ports::ModelResponse>> { co_return answer("Hello"); }();
  };
  auto result = call();
  ASSERT_TRUE(result) << result.error().message;
  auto events = journal->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("latency_ms"), 1234u);
}

// Everything a summary must not carry is set first, so that its absence from the sent request
// means it was removed. The effort goes from high to the model's own summary effort, low, while
// the system text passes unchanged. The stream is still journaled, marked as a summary, and
// completion is still reported.
TEST_F(ModelCallTest, ASummaryRequestIsSentBareAndRecordsNoProviderOperation) {
  request.settings.reasoning_effort = agent_types::settings::ReasoningEffort::high;
  request.settings.web_search = agent_types::hosted::WebSearchOptions{};
  request.settings.image_generation = agent_types::hosted::ImageGenerationOptions{};
  model->summary_effort = agent_types::settings::ReasoningEffort::low;
  model->script.push_back(fakes::ModelTurn{{text_delta("{}")}, answer("{}")});
  auto result = call(true);
  ASSERT_TRUE(result) << result.error().message;

  ASSERT_EQ(model->requests.size(), 1u);
  const auto& sent = model->requests[0];
  EXPECT_TRUE(sent.tools.empty());
  EXPECT_FALSE(sent.settings.web_search.has_value());
  EXPECT_FALSE(sent.settings.image_generation.has_value());
  EXPECT_EQ(sent.settings.reasoning_effort, agent_types::settings::ReasoningEffort::low);
  EXPECT_EQ(sent.system, "Be brief.");
  EXPECT_EQ(model->stream_ids, std::vector<std::string>{""});  // the port chose its own call id
  EXPECT_TRUE(journal->provider_operations.empty());
  EXPECT_TRUE(journal->stream(result->stream_id).summary);
  EXPECT_EQ(journal->event_kinds(), std::vector<std::string>{"model.completed"});
}

// The bound is inclusive. With limit L and event weight w, a pending count of L - w takes the
// event and ends at exactly L; a count of L - w + 1 would end at L + 1, so the event is refused.
TEST_F(ModelCallTest, SinkAcceptsUpToTheByteBudgetExactly) {
  engine::EventChannel channel;
  auto sink = engine::make_sink(channel);
  const auto event = text_delta("abc");
  const auto w = engine::event_weight(event);
  EXPECT_EQ(w, event.to_json().size());

  channel.pending->store(engine::kModelEventBackpressureBytes - w);
  ASSERT_TRUE(sink(event));
  EXPECT_EQ(channel.pending->load(), engine::kModelEventBackpressureBytes);

  channel.pending->store(engine::kModelEventBackpressureBytes - w + 1);
  auto refused = sink(event);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Model event stream exceeded backpressure limit");
  // A refusal must leave the count as it was. If it added its weight, a port that keeps retrying
  // would push the count up each time and might never get in.
  EXPECT_EQ(channel.pending->load(), engine::kModelEventBackpressureBytes - w + 1);
  EXPECT_EQ(channel.queue.size(), 1u);

  // The count is reset after closing so that the budget cannot be the cause of the next refusal;
  // it has to come from the closed queue.
  channel.queue.close();
  channel.pending->store(0);
  auto closed = sink(event);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Model event stream closed");
}

// Copies of a sink share one channel. Both are destroyed at the inner closing brace, and that
// alone closes the queue: nobody calls `close`. A port therefore ends its stream by letting go of
// its sink.
TEST_F(ModelCallTest, TheLastSinkCopyEndsTheChannel) {
  engine::EventChannel channel;
  {
    auto sink = engine::make_sink(channel);
    auto copy = sink;
    ASSERT_TRUE(copy(text_delta("x")));
  }
  EXPECT_TRUE(channel.queue.is_closed());
  EXPECT_EQ(channel.queue.size(), 1u);  // what was queued is still delivered
}

// A stream far larger than the budget while the journal is slow: the port is refused, waits and
// sends again, and every event reaches the journal once, in stream order.
TEST_F(ModelCallTest, EventsReachTheJournalInOrderUnderBackpressure) {
  constexpr int kEvents = 48;
  const std::string big(1024 * 1024, 'x');
  auto refusals = std::make_shared<std::atomic<int>>(0);
  // Copies of a Notify share their state, so the journal hook and the port can each hold one and
  // still signal each other.
  async::Notify release;
  journal->on_record_model_event = [release](const std::string&, const ModelEvent&) -> async::Task<Result<void>> {
    // Hold the first write back until the port has been refused once.
    co_await release.wait();
    // Passes the signal on to the next write. The port notifies once, at its first refusal, so
    // without this the second write would wait for good.
    release.notify();
    co_return ok();
  };
  model->on_call = [&, refusals, release](std::string, ports::ModelRequest, ports::ModelEventSink sink,
                                          async::CancellationToken) -> async::Task<Result<ports::ModelResponse>> {
    // What the coroutine needs comes in as parameters, which are kept in its frame. Captures would
    // be lost with this temporary closure at the first suspension.
    return [](std::string payload, int count, std::shared_ptr<std::atomic<int>> refused, async::Notify gate,
              ports::ModelEventSink s) -> async::Task<Result<ports::ModelResponse>> {
      for (int i = 0; i < count; ++i) {
        auto event = ModelEvent::TextDelta{std::to_string(i) + ":" + payload};
        // Offers the same event until it is taken, and just then moves to the next index. This is
        // what keeps the order and avoids gaps and duplicates.
        for (;;) {
          auto accepted = s(event);
          if (accepted) break;
          // Any other refusal, such as a closed channel, will not pass with time, so the port
          // gives up instead of looping forever.
          if (accepted.error().message != "Model event stream exceeded backpressure limit") co_return accepted.error();
          // `fetch_add` returns the previous value, so 0 marks the first refusal and the gate is
          // opened exactly once.
          if (refused->fetch_add(1) == 0) gate.notify();
          co_await yield_now();
        }
      }
      co_return answer("done");
    }(big, kEvents, refusals, release, std::move(sink));
  };

  auto result = call();
  ASSERT_TRUE(result) << result.error().message;
  // Guards the test itself: without a refusal the retry path would not have run.
  EXPECT_GT(refusals->load(), 0);
  auto events = journaled();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    const auto* delta = events[i].get<ModelEvent::TextDelta>();
    ASSERT_NE(delta, nullptr);
    // The part before the colon is the index given by the port: event 7 is "7:xxx...", so element
    // 7 must yield "7".
    EXPECT_EQ(delta->text.substr(0, delta->text.find(':')), std::to_string(i));
  }
  EXPECT_EQ(journal->event_kinds(), std::vector<std::string>{"model.completed"});
}

TEST_F(ModelCallTest, CancellationMidStreamEndsCleanly) {
  auto streaming = std::make_shared<std::atomic<bool>>(false);
  async::Notify later;
  // The port outlives the call and perhaps its hook, so its late answer is kept in shared state
  // that the abandoned coroutine co-owns.
  auto late_answer = std::make_shared<std::optional<Result<void>>>();
  auto late_done = std::make_shared<std::atomic<bool>>(false);
  // A port that ignores its token: it keeps the call open and sends one more event much later.
  model->on_call = [streaming, later, late_answer, late_done](std::string, ports::ModelRequest,
                                                              ports::ModelEventSink sink, async::CancellationToken) {
    return [](ports::ModelEventSink s, std::shared_ptr<std::atomic<bool>> started, async::Notify gate,
              std::shared_ptr<std::optional<Result<void>>> late,
              std::shared_ptr<std::atomic<bool>> done) -> async::Task<Result<ports::ModelResponse>> {
      EXPECT_TRUE(s(ModelEvent::TextDelta{"one"}));
      EXPECT_TRUE(s(ModelEvent::TextDelta{"two"}));
      // Set after both events were accepted, so the cancellation below comes with two events in
      // the stream. Both must still be journaled, even if they are queued at that moment.
      started->store(true);
      co_await gate.wait();
      *late = s(ModelEvent::TextDelta{"three"});
      // Stored after the answer has been written: a test thread that reads true here can then read
      // `late_answer` without a race.
      done->store(true);
      co_return answer("never seen");
    }(std::move(sink), streaming, later, late_answer, late_done);
  };

  async::CancellationToken token;
  auto handle = async::spawn(runtime.executor(), call_model(*agent, fakes::run_record(), token, request, false, clock));
  ASSERT_TRUE(fakes::eventually([&] { return streaming->load(); }));
  token.cancel();
  // The port is still waiting at its gate, which is opened further down, so this join succeeds
  // only if the call returns without waiting for the port. The time limit turns a hang into a
  // failure.
  auto joined = handle.join_blocking(std::chrono::seconds(60));
  // Checks that the task finished in time and without an exception; the call's own Result is
  // inside and is checked next.
  ASSERT_TRUE(joined && joined->ok());
  auto result = std::move(*joined).value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_EQ(journaled(), (std::vector<ModelEvent>{ModelEvent::TextDelta{"one"}, ModelEvent::TextDelta{"two"}}));
  auto log = journal->log();
  // The close is the last thing logged, and no model.completed is appended for a cancelled call.
  EXPECT_EQ(log.back(), "close_model_stream");
  EXPECT_TRUE(journal->event_kinds().empty());

  // The abandoned port's later event is refused and never journaled.
  later.notify();
  ASSERT_TRUE(fakes::eventually([&] { return late_done->load(); }));
  ASSERT_TRUE(late_answer->has_value());
  ASSERT_FALSE(**late_answer);
  EXPECT_EQ((*late_answer)->error().message, "Model event stream closed");
  EXPECT_EQ(journaled().size(), 2u);
}

TEST_F(ModelCallTest, CancellationWhileThePortHonoursItsToken) {
  model->script.push_back(fakes::ModelTurn{{text_delta("partial")}, answer("x"), true});
  async::CancellationToken token;
  // The hook's token is a copy that shares its state with the one given to the call. The write
  // that cancels still returns success, so its event stays in the journal.
  journal->on_record_model_event = [token](const std::string&, const ModelEvent&) -> async::Task<Result<void>> {
    token.cancel();  // cancelled once the first event is being journaled
    co_return ok();
  };
  auto result = call(false, token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_EQ(journaled(), std::vector<ModelEvent>{text_delta("partial")});
}

// The kind changes only for a turn that has already streamed content; a turn without content and a
// summary keep ContextOverflow. Message and diagnostic survive in all three cases, so the real
// cause can still be read from the Connection failure.
TEST_F(ModelCallTest, ContextOverflowAfterContentBecomesAConnectionFailure) {
  auto overflow = [] {
    return failure::to_error(failure::ModelFailure{failure::ModelFailureKind::ContextOverflow, "window exceeded",
                                 json::Object{{"provider_issue", "context_overflow"}}});
  };
  struct Case {
    const char* what;
    bool summary;
    std::vector<ModelEvent> events;
    failure::ModelFailureKind expected;
  };
  const std::vector<Case> cases = {
      {"turn with content", false, {text_delta("partial")}, failure::ModelFailureKind::Connection},
      {"turn without content", false, {}, failure::ModelFailureKind::ContextOverflow},
      {"summary with content", true, {text_delta("partial")}, failure::ModelFailureKind::ContextOverflow},
  };
  // The cases share one journal, whose log grows from call to call, so just its last entry is
  // compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model->script.push_back(fakes::ModelTurn{c.events, overflow()});
    auto result = call(c.summary);
    ASSERT_FALSE(result);
    auto model_failure = failure::as_model_failure(result.error());
    ASSERT_TRUE(model_failure);
    EXPECT_EQ(model_failure->kind, c.expected);
    EXPECT_EQ(model_failure->message, "window exceeded");
    EXPECT_EQ(model_failure->diagnostic, (json::Value(json::Object{{"provider_issue", "context_overflow"}})));
    auto log = journal->log();
    EXPECT_EQ(log.back(), "close_model_stream");
  }
}

TEST_F(ModelCallTest, FailuresOfTheJournalAndTheirEffects) {
  struct Case {
    const char* what;
    // Runs on the fresh fakes of its case, right before the call.
    std::function<void(fakes::FakeJournal&, fakes::FakeModel&)> arrange;
    std::string message;
    bool stream_closed;
  };
  const std::vector<Case> cases = {
      {"watch_skills",
       [](auto& j, auto&) {
         // Skills are watched before the stream is opened, so a failure here leaves no stream
         // behind to close.
         j.on_watch_skills = [](const std::string&) -> Result<void> {
           return Error::coded("s", "skills down");
         };
       },
       "skills down", false},
      {"a journal write, even though the model succeeded",
       [](auto& j, auto& m) {
         m.script.push_back(fakes::ModelTurn{{text_delta("a"), text_delta("b"), text_delta("c")}, answer("fine")});
         auto count = std::make_shared<int>(0);
         j.on_record_model_event = [count](const std::string&, const ModelEvent&) -> async::Task<Result<void>> {
           // The second of three writes fails. The counter is shared so that copies of the hook go
           // on counting together.
           if (++*count == 2) co_return Error::coded("j", "journal write failed");
           co_return ok();
         };
       },
       "journal write failed", true},
      {"closing replaces the model's failure",
       [](auto& j, auto& m) {
         m.script.push_back(fakes::ModelTurn{{}, Error::coded("c", "connection lost")});
         // Two errors compete here, "connection lost" from the model and "close failed" from the
         // journal, and the later one is returned. The stream stays open since closing it did not
         // succeed.
         j.on_close_model_stream = [](const std::string&) -> Result<void> {
           return Error::coded("j", "close failed");
         };
       },
       "close failed", false},
      {"model.completed",
       [](auto& j, auto& m) {
         m.script.push_back(fakes::ModelTurn{{}, answer("fine")});
         j.on_append_event = [](const std::string&, const std::string&) -> Result<void> {
           return Error::coded("j", "event append failed");
         };
       },
       "event append failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New fakes keep the hooks of one case out of the next. The agent holds the old ones, so it is
    // rebuilt as well; no host is set on it, and these cases stream nothing but text.
    journal = std::make_shared<fakes::FakeJournal>();
    model = std::make_shared<fakes::FakeModel>();
    auto built = engine::Agent::create(journal, model, policy, {});
    ASSERT_TRUE(built);
    agent.emplace(std::move(*built));
    c.arrange(*journal, *model);
    auto result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // Starts as false, so a case in which no stream was opened counts as not closed.
    bool closed = false;
    for (const auto& [id, stream] : journal->streams) closed = stream.closed;
    EXPECT_EQ(closed, c.stream_closed);
  }
}

TEST_F(ModelCallTest, AFailedJournalRefusesTheRestOfTheStream) {
  auto answers = std::make_shared<std::vector<Result<void>>>();
  auto written = std::make_shared<std::atomic<bool>>(false);
  journal->on_record_model_event = [written](const std::string&, const ModelEvent&) -> async::Task<Result<void>> {
    // Set before the error is returned, so the port can see it while the channel is still open.
    // That is why the port polls for the refusal below instead of expecting it at once.
    written->store(true);
    co_return Error::coded("j", "journal write failed");
  };
  model->on_call = [answers, written](std::string, ports::ModelRequest, ports::ModelEventSink sink,
                                      async::CancellationToken) {
    return [](ports::ModelEventSink s, std::shared_ptr<std::vector<Result<void>>> out,
              std::shared_ptr<std::atomic<bool>> failed) -> async::Task<Result<ports::ModelResponse>> {
      out->push_back(s(ModelEvent::TextDelta{"a"}));
      while (!failed->load()) co_await yield_now();
      // The journaler is gone: wait until the channel says so.
      for (int i = 0; i < 100000; ++i) {
        // An event taken in that gap is not noted down; the loop stops at the first refusal.
        // `answers` thus ends with two entries, or with one if the refusal does not come within
        // the bounded number of tries, and then the size check fails instead of hanging.
        auto r = s(ModelEvent::TextDelta{"b"});
        if (!r) {
          out->push_back(std::move(r));
          break;
        }
        co_await yield_now();
      }
      co_return answer("fine");
    }(std::move(sink), answers, written);
  };
  auto result = call();
  ASSERT_FALSE(result);
  // The model answered normally, yet the journal's error is the result: an answer whose stream
  // could not be stored does not count as success.
  EXPECT_EQ(result.error().message, "journal write failed");
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_TRUE((*answers)[0]);
  EXPECT_EQ((*answers)[1].error().message, "Model event stream closed");
}

TEST_F(ModelCallTest, AJournalerThatEndsAbnormallyLeavesTheStreamOpen) {
  journal->on_record_model_event = [](const std::string&, const ModelEvent&) -> async::Task<Result<void>> {
    throw std::runtime_error("disk on fire");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call of the hook and not from within the awaited task.
    co_return ok();
  };
  model->script.push_back(fakes::ModelTurn{{text_delta("a")}, answer("fine")});
  auto result = call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Model event journaler ended unexpectedly: disk on fire");
  // An error returned by a write closes the stream, as shown above; an exception leaves it open
  // and still appears in the call's error message.
  for (const auto& [id, stream] : journal->streams) EXPECT_FALSE(stream.closed);
  EXPECT_TRUE(journal->event_kinds().empty());
}

// A notice needs an object whose "name" is a string. Deltas 0 and 1 qualify; a numeric name, a
// missing name and an array do not, though all five are journaled. "shell" is not among the
// request's tools and is shown anyway, with null for its missing arguments.
TEST_F(ModelCallTest, ToolDeltasThatNameAToolAreShownToTheHost) {
  model->script.push_back(fakes::ModelTurn{
      {ModelEvent::ToolDelta{0, json::Object{{"name", "files_write"}, {"arguments", json::Object{{"path", "a"}}}}},
       ModelEvent::ToolDelta{1, json::Object{{"name", "shell"}}},
       ModelEvent::ToolDelta{2, json::Object{{"name", 5}}},
       ModelEvent::ToolDelta{3, json::Object{{"arguments", json::Object()}}},
       ModelEvent::ToolDelta{4, json::Array{"files_write"}}},
      answer("ok")});
  auto result = call();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(journaled().size(), 5u);
  std::lock_guard lock(host->mutex);
  ASSERT_EQ(host->notices.size(), 2u);
  EXPECT_EQ(host->notices[0], (ports::RecoveryNotice{ports::RecoveryNotice::ToolCall{
                                  "files_write", json::Object{{"path", "a"}}}}));
  EXPECT_EQ(host->notices[1], (ports::RecoveryNotice{ports::RecoveryNotice::ToolCall{"shell", json::Value()}}));
}

// The notice is given while the delta is being journaled, so an error from the host stops the
// journaling and replaces the model's good answer.
TEST_F(ModelCallTest, AFailedHostNoticeEndsTheJournaler) {
  host->notice_failure.emplace(Error::coded("h", "host unavailable"));
  model->script.push_back(
      fakes::ModelTurn{{ModelEvent::ToolDelta{0, json::Object{{"name", "files_write"}}}}, answer("ok")});
  auto result = call();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "host unavailable");
}

}  // namespace
}  // namespace kovra::agent_core
