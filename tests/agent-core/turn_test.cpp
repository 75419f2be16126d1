// Whole runs through the coordinator, the model call, the batches and the dispatch, over the fakes,
// with a small session that does what the turn steps do with them.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/model_call.hpp"
#include "kovra/agent_core/tool_batch.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::Invocation;
using agent_types::ToolDefinition;
using agent_types::context::Part;

// Drives a whole agent run over fakes and checks what the journal and the tools saw. The session
// carries state between the coordinator's steps: prepare_turn builds the request, respond spends
// it on the model call, record_response turns the answer's calls into pending invocations, and
// dispatch hands those to the batches. Each step consumes what the one before it left, so they
// must run in that order within a turn. The test scripts two model turns, one with two tool calls
// and one with plain text, and reads the outcome back from the journal.
class TestSession final : public coordinator::Runtime {
 public:
  TestSession(engine::Agent agent, engine::DispatchServices services, ports::RunRecord run,
              async::CancellationToken token)
      : agent_(std::move(agent)),
        services_(std::move(services)),
        run_(std::move(run)),
        settings_(run_.input.settings),
        grant_(run_.input.grant),
        token_(std::move(token)) {}

  // Builds a fresh request from the run's settings, system text and the agent's tool list. The
  // flag is ignored and no messages are put in.
  async::Task<Result<coordinator::TurnPlan>> prepare_turn(bool) override {
    request_ = ports::ModelRequest{};
    request_->settings = settings_;
    request_->system = run_.input.system;
    request_->tools = agent_.model_tools(settings_);
    co_return coordinator::TurnPlan::Ready;
  }
  async::Task<Result<coordinator::TurnAnswer>> respond(std::uint32_t) override {
    // Dereferences the optional unchecked, so prepare_turn must have filled it in this turn.
    // Moving out leaves it engaged, hence the reset on the next step.
    auto request = std::move(*request_);
    request_.reset();
    // Copied before the request is moved into the model call, because definition_of looks through
    // the offered tools later, when the answer is recorded.
    offered_ = request.tools;
    auto called = co_await engine::call_model(agent_, run_, token_, std::move(request), false, services_.clock);
    if (!called) co_return std::move(called).error();
    // The stream's id becomes the response id that ties the invocations and the completed message
    // together.
    response_id_ = called->stream_id;
    co_return coordinator::TurnAnswer{std::move(called->response.message), called->response.truncated};
  }
  async::Task<Result<void>> context_overflow() override { co_return ok(); }
  // Turns each call in the answer into an invocation and records them with the message, before
  // dispatch runs any of them.
  async::Task<Result<void>> record_response(coordinator::TurnAnswer answer) override {
    pending_.clear();
    for (const auto& call : agent_types::context::Message::calls(answer.message.parts)) {
      Invocation inv;
      // The counter runs on across turns, so ids stay unique within the session. In the test c1
      // becomes inv-1 and c2 becomes inv-2, the keys its result checks use.
      inv.id = "inv-" + std::to_string(++count_);
      inv.session_id = run_.session_id;
      inv.run_id = run_.id;
      inv.response_id = response_id_;
      inv.call_id = call.id;
      inv.tool = definition_of(call.name);
      inv.arguments = call.args;
      inv.grant_revision = grant_.revision;
      inv.fingerprint = "fp-" + inv.id;
      pending_.push_back(std::move(inv));
    }
    // The message is moved only here, after the loop has read its parts. pending_ is passed
    // without a move because dispatch still needs it.
    co_return co_await agent_.journal()->complete_message(run_.id, response_id_, std::move(answer.message), pending_);
  }
  async::Task<Result<void>> failed(Error) override { co_return ok(); }
  async::Task<Result<void>> output_truncated() override { co_return ok(); }
  async::Task<Result<void>> empty_response() override { co_return ok(); }
  async::Task<Result<void>> recovery_notice(std::string) override { co_return ok(); }
  // Writes the turn.completed event that the test expects after each model.completed.
  async::Task<Result<void>> finalize_turn(std::uint32_t n) override {
    json::Object payload;
    payload.emplace("turn", n);
    co_return co_await ports::emit(*agent_.journal(), run_.id, "turn.completed", std::move(payload));
  }
  async::Task<Result<bool>> finish_run() override { co_return true; }
  // Runs the invocations left by record_response. The batches object is a local of this coroutine,
  // so it outlives the awaited run that uses it.
  async::Task<Result<void>> dispatch() override {
    tool_batch::SessionBatches batches(agent_, services_, run_, settings_, grant_, token_, 12000);
    auto invocations = std::move(pending_);
    // A moved-from vector has unspecified contents, so it is cleared to keep old invocations out
    // of a later turn.
    pending_.clear();
    co_return co_await tool_batch::run(batches, std::move(invocations));
  }
  async::Task<Result<bool>> resume_pending() override { co_return false; }
  bool may_end_silently() const override { return false; }

 private:
  // The agent's tool, else an offered definition, else a placeholder that claims nothing about the
  // tool: the dispatch judges whatever the host finds by that tool's own definition.
  ToolDefinition definition_of(const std::string& name) const {
    // In the test files_write is found here, while web_lookup is neither the agent's nor offered
    // and falls through to the placeholder.
    if (auto it = agent_.tools().find(name); it != agent_.tools().end()) return it->second->definition();
    for (const auto& d : offered_) {
      if (d.id == name) return d;
    }
    ToolDefinition placeholder;
    placeholder.id = name;
    placeholder.version = 1;
    // An empty schema sets no constraint on the arguments, so a refusal has to come from the
    // definition the host supplies.
    placeholder.schema = json::Object();
    placeholder.timeout_ms = 1000;
    placeholder.effect = agent_types::Effect::unknown;
    return placeholder;
  }

  engine::Agent agent_;
  engine::DispatchServices services_;
  // Must stay declared above settings_ and grant_: members are initialized in declaration order,
  // and those two copy from run_.input because the constructor's parameter has already been moved
  // from.
  ports::RunRecord run_;
  agent_types::settings::Settings settings_;
  agent_types::Grant grant_;
  async::CancellationToken token_;
  // Holds a value only between prepare_turn and respond.
  std::optional<ports::ModelRequest> request_;
  std::vector<ToolDefinition> offered_;
  // Filled by record_response and emptied by dispatch.
  std::vector<Invocation> pending_;
  std::string response_id_;
  int count_ = 0;
};

// Wraps a message as a finished model response and leaves the truncated flag at its default.
ports::ModelResponse reply(agent_types::context::Message message) {
  ports::ModelResponse r;
  r.message = std::move(message);
  r.usage = json::Object{{"output_tokens", 3}};
  return r;
}

TEST(WholeRun, ACallToARegisteredToolAndOneTheHostFindsThenAnAnswer) {
  async::Runtime runtime{async::RuntimeOptions{.threads = 4, .blocking_threads = 1}};
  auto journal = std::make_shared<fakes::FakeJournal>();
  auto model = std::make_shared<fakes::FakeModel>();
  auto policy = std::make_shared<fakes::FakePolicy>();
  auto host = std::make_shared<fakes::FakeHost>();
  auto clock = std::make_shared<async::ManualClock>();

  auto writer = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
  // A tool the model was never offered; the host knows it, and it takes only a `query` string.
  auto hidden_definition = fakes::definition("web_lookup", agent_types::Effect::read, {});
  // The scripted arguments {"url":"x"} break this schema twice: the required query is absent, and
  // url is an additional property.
  hidden_definition.schema = json::Object{{"type", "object"},
                                          {"properties", json::Object{{"query", json::Object{{"type", "string"}}}}},
                                          {"required", json::Array{"query"}},
                                          {"additionalProperties", false}};
  auto hidden = std::make_shared<fakes::FakeTool>(hidden_definition);
  // Reachable only through the host, under the name the model will call; it is not passed to
  // Agent::create.
  host->tools["web_lookup"] = hidden;

  // The first list holds the streamed events, the second value the finished response with both
  // calls.
  model->script.push_back(fakes::ModelTurn{
      {ports::ModelEvent::TextDelta{"Writing"}},
      reply(fakes::assistant("Writing", {Part::Call{"c1", "files_write", json::Object{{"path", "a"}}, std::nullopt},
                                         Part::Call{"c2", "web_lookup", json::Object{{"url", "x"}}, std::nullopt}}))});
  // This turn has no calls, so the run ends after it.
  model->script.push_back(fakes::ModelTurn{{ports::ModelEvent::TextDelta{"Done."}}, reply(fakes::assistant("Done."))});

  auto built = engine::Agent::create(journal, model, policy, {writer});
  ASSERT_TRUE(built);
  // Set before the session is built, since the session takes its own copy of the agent.
  built->set_host(host);
  auto run = fakes::run_record();
  // The journal and the session get the same record, so what the session writes under the run's id
  // belongs to a run the journal was given.
  journal->add_run(run);
  engine::DispatchServices services{clock, {}, {}, {}, {}};
  TestSession session(*built, services, run, {});

  auto result = fakes::run(runtime, coordinator::run(session, {}));
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(journal->event_kinds(),
            (std::vector<std::string>{"model.completed", "turn.completed", "model.completed", "turn.completed"}));
  EXPECT_EQ(writer->executions.load(), 1);
  // The refusal comes before execution: the hidden tool's body never runs.
  EXPECT_EQ(hidden->executions.load(), 0);

  auto results = journal->results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("inv-1").outcome, Outcome::succeeded);
  // The placeholder's empty schema would have let {"url":"x"} through; the real tool's does not.
  const auto& refused = results.at("inv-2");
  EXPECT_EQ(refused.outcome, Outcome::rejected);
  EXPECT_EQ(refused.data.at("code"), json::Value("invalid_arguments"));

  // The remaining checks read the journal's fields directly, so they hold its mutex; the runtime
  // and its threads live until the test ends.
  std::lock_guard lock(journal->mutex);
  ASSERT_EQ(journal->completed_messages.size(), 2u);
  EXPECT_EQ(journal->completed_messages[0].second.size(), 2u);
  // The journal keeps the invocation as recorded, with the placeholder's unknown effect, although
  // the dispatch judged it by the host's definition, whose effect is read.
  EXPECT_EQ(journal->completed_messages[0].second[1].tool.effect, agent_types::Effect::unknown);
  EXPECT_EQ(journal->completed_messages[1].first.text_content(), "Done.");
  // The refused call is not counted as started; only files_write is.
  EXPECT_EQ(journal->started_tools.size(), 1u);
}

}  // namespace
}  // namespace kovra::agent_core
