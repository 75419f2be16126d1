// Whole runs of the engine through the journal on an encrypted state database: a scripted model
// that streams an answer asking for a tool, the call carried out and its result recorded, then a
// final answer. The same script through the engine's in-memory journal is the reference the rows
// and event lines are held to. Then the jobs that fail half-way, the recording of results and the
// runs the engine begins.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/async/clock.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;
using agent_types::context::Part;

// The result is unwrapped without a check, so pass only literals known to parse.
json::Value value(std::string_view text) { return json::parse(text).value(); }

// Builds the same successful result wherever it is called: sent, verified, no images. Both engine
// runs get it from their tool, so the stored result and the in-memory one can be compared for
// equality; the recording tests tell results apart by the path alone.
agent_core::ToolResult written(std::string_view path) {
  agent_core::ToolResult result;
  result.data = json::Object{{"path", path}, {"bytes", 42}};
  result.execution = agent_core::ToolExecution{agent_core::Dispatch::sent, agent_core::Verification::verified,
                                               std::nullopt, {}};
  return result;
}

// The model's script for one run: it streams a sentence and asks to write the plan, then answers
// once the result is back.
void script_plan_run(agent_core::fakes::FakeModel& model) {
  // `call-1` is the model's own name for the call. The result message is later tied to the answer
  // by this id, not by the invocation's id.
  auto call = Part::Call{"call-1", "files_write", value(R"({"path":"plan.md"})"), std::nullopt};
  agent_core::fakes::ModelTurn asks;
  // The two pieces join to exactly the text of the complete message below, and each accounts for
  // one `message.delta` in the kinds the first test expects. Adding or dropping a piece here
  // changes that list.
  asks.events = {ports::ModelEvent::TextDelta{"Writing "}, ports::ModelEvent::TextDelta{"the plan."}};
  ports::ModelResponse first;
  first.message = agent_core::fakes::assistant("Writing the plan.", {call});
  asks.answer = first;
  model.script.push_back(asks);
  // This turn streams no pieces, so the second half of the expected event kinds goes from
  // `context.stats` straight to `model.completed`.
  agent_core::fakes::ModelTurn done;
  ports::ModelResponse last;
  last.message = agent_core::fakes::assistant("The plan is written.");
  done.answer = last;
  model.script.push_back(done);
}

// One whole run of the real engine over `journal` with the scripted model, a policy that allows
// and a writing tool that answers `written("plan.md")`.
struct EngineRun {
  // The fakes are shared with the agent rather than handed over, so a test can still read the
  // model's requests and the tool's execution count once the run has ended.
  std::shared_ptr<agent_core::fakes::FakeModel> model = std::make_shared<agent_core::fakes::FakeModel>();
  std::shared_ptr<agent_core::fakes::FakePolicy> policy = std::make_shared<agent_core::fakes::FakePolicy>();
  std::shared_ptr<agent_core::fakes::FakeHost> host = std::make_shared<agent_core::fakes::FakeHost>();
  std::shared_ptr<agent_core::fakes::FakeTool> writer =
      std::make_shared<agent_core::fakes::FakeTool>(agent_core::fakes::definition("files_write"));
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Collects the messages of failures the engine reports through its log service instead of
  // returning them. A run can end well and still have logged some, so the first test checks this
  // apart from the run's own result.
  std::vector<std::string> logged;

  EngineRun() {
    script_plan_run(*model);
    // The lambda is a coroutine and captures nothing, so its body does not depend on the lambda
    // object staying alive while it is suspended.
    writer->on_execute = [](Invocation, ports::ExecuteContext) -> Task<Result<ToolResult>> {
      co_return written("plan.md");
    };
  }

  // Takes the agent, control and services by value, so they live in this coroutine's frame until
  // the awaited run has finished. With references, the frame would rely on the caller's objects
  // instead.
  static Task<Result<void>> drive(agent_core::engine::Agent agent, agent_core::engine::RunControl control,
                                  agent_core::engine::RunServices services) {
    co_return co_await agent.run(std::move(control), services);
  }

  // Builds an agent over the given journal and blocks until the run ends. An error from creating
  // the agent is returned just as a failed run's would be, so callers have one result to check.
  // Call it once per object: the script holds the two turns of a single run.
  Result<void> run(async::Runtime& runtime, std::shared_ptr<ports::JournalStore> journal, const std::string& run_id) {
    auto built = agent_core::engine::Agent::create(std::move(journal), model, policy, {writer});
    if (!built) return std::move(built).error();
    built->set_host(host);
    auto control = built->control_generation(run_id, 0);
    agent_core::engine::RunServices services;
    services.dispatch.clock = clock;
    // Captures `this`, so the EngineRun must outlive the run. Blocking on the run in the next
    // statement keeps it alive for that long.
    services.log = [this](std::string_view, const Error& failure) { logged.push_back(failure.message); };
    return runtime.block_on(drive(*built, std::move(control), std::move(services)));
  }
};

// A run of the conversation's first request, with a context window the engine can plan in.
store::StartedRun start_planned_run(JournalFixture& fx) {
  // The store stays locked until this helper returns, so the run is fully stored before the test
  // makes its first journal call.
  auto guard = lock_for_test(*fx.db->store);
  store::RunOptions options;
  options.settings.model = "m1";
  options.settings.context_window = 8192;
  options.settings.max_output_tokens = 1024;
  options.settings.supports_tools = true;
  options.permissions = value(R"({"version":3,"revision":1,"mode":"supervised"})");
  auto started = store::start_run(guard, std::nullopt, "req-1", "fp", "Plan the trip", options, {});
  // GoogleTest's fatal assertions need a function returning void, so this helper reports a failed
  // setup by throwing.
  if (!started) throw std::runtime_error(started.error().message);
  return *started;
}

// A transcript message as the model is shown it. The runtime state note is known by its role
// alone: its request-source figures come from the journal's own pages, which the in-memory
// journal does not keep.
std::string shown(const Message& message) {
  if (message.role == "runtime_state") return message.role;
  return json::to_string(message.to_value());
}

// The transcript as the in-memory journal saw it: the entries the engine appended, then the
// answers it completed with each call's result after the answer that asked for it.
std::vector<std::string> transcript_seen(agent_core::fakes::FakeJournal& fake) {
  // Called before `fake.mutex` is taken. The lock below covers the direct reads of the transcript
  // and the completed messages.
  const auto results = fake.results();
  std::lock_guard lock(fake.mutex);
  std::vector<std::string> out;
  for (const auto& entry : fake.transcript) out.push_back(shown(entry.message));
  // Appended entries are listed first and answers afterwards, so this equals the stored row order
  // only when every appended entry comes before the first answer. For the plan script the tail is:
  // the first answer, the result of `call-1`, the final answer.
  for (const auto& [message, calls] : fake.completed_messages) {
    out.push_back(shown(message));
    // Two ids are at work: the result is found by the invocation's id, while the message carries
    // the model's call id. The lookup presumes that each call of a completed answer has a recorded
    // result.
    for (const auto& call : calls) out.push_back(shown(Message::result(call.call_id, results.at(call.id).to_value())));
  }
  return out;
}

// Runs the script over the real journal first and over the in-memory one second, then compares
// results, statuses, transcript and events. Both runs use the same run id and the same starting
// record, so a difference comes from the journals and not from their input.
TEST(JournalWholeRun, RowsAndLinesMatchWhatTheInMemoryJournalSaw) {
  JournalFixture fx;
  const auto started = start_planned_run(fx);
  // Marks where the events of starting the run end, so that the later query sees just what the
  // engine's run added. The value is text, as are all the fixture's rows, and is joined into that
  // query as it is; COALESCE gives 0 for an empty table.
  const auto cursor = fx.rows("SELECT COALESCE(MAX(sequence),0) FROM runtime_events").front();
  const auto lines_before = fx.lines->taken().size();

  // Loaded before the engine runs, because the reference must begin from the same state. Loaded
  // afterwards, the record would already be marked completed.
  auto record = fx.run(fx.journal->load_run(started.run_id));
  ASSERT_TRUE(record) << record.error().message;
  EngineRun real;
  auto real_end = real.run(fx.runtime, fx.journal, started.run_id);
  ASSERT_TRUE(real_end) << real_end.error().message;
  EXPECT_EQ(real.logged, Rows{});

  // The same script through the in-memory journal, from the run record the real one held.
  auto fake = std::make_shared<agent_core::fakes::FakeJournal>();
  fake->add_run(*record);
  // The text has to equal the prompt that `start_planned_run` stored, since the two transcripts
  // are compared message by message further down.
  fake->add_request(record->id, record->session_id, Message::from_text("user", "Plan the trip"));
  EngineRun reference;
  auto fake_end = reference.run(fx.runtime, fake, started.run_id);
  ASSERT_TRUE(fake_end) << fake_end.error().message;
  // Two model turns but one execution: the second turn answers from the recorded result and asks
  // for nothing.
  EXPECT_EQ(real.writer->executions.load(), 1);
  EXPECT_EQ(real.model->requests.size(), reference.model->requests.size());

  // The recorded result reads back as the result the in-memory journal kept.
  const auto stored = fx.rows("SELECT result FROM tool_invocations");
  ASSERT_EQ(stored.size(), 1u);
  // The comparison is made on parsed results, so it does not depend on how the stored JSON is laid
  // out.
  auto read_back = agent_core::ToolResult::from_json(stored.front());
  ASSERT_TRUE(read_back) << read_back.error().message;
  const auto fake_results = fake->results();
  ASSERT_EQ(fake_results.size(), 1u);
  EXPECT_EQ(*read_back, fake_results.begin()->second);

  EXPECT_EQ(fx.rows("SELECT status FROM runs"), Rows{"completed"});
  {
    // The inner scope releases the mutex before `transcript_seen` locks the same one.
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->runs.at(started.run_id).status, "completed");
    EXPECT_EQ(fake->statuses.at(started.run_id), std::nullopt);
  }
  std::vector<std::string> transcript;
  for (const auto& payload : fx.rows("SELECT payload FROM transcript ORDER BY sequence")) {
    auto message = Message::from_json(payload);
    ASSERT_TRUE(message) << message.error().message;
    // Stored payloads are parsed and written out again by `shown`, the function used for the
    // in-memory side, so both texts come from one serializer and one rule for runtime state notes.
    transcript.push_back(shown(*message));
  }
  EXPECT_EQ(transcript, transcript_seen(*fake));
  // Columns of a row are joined with `|`. The 1 is SQLite's true: the finalized call points at the
  // transcript row of its result.
  EXPECT_EQ(fx.rows("SELECT state, result_sequence IS NOT NULL FROM tool_invocations"), Rows{"finalized|1"});
  // One operation for each of the script's two model turns.
  EXPECT_EQ(fx.rows("SELECT state FROM model_provider_operations"), (Rows{"received", "received"}));

  // One line per event row of the run, in row order, each after its commit. The events the
  // engine appended come out as the in-memory journal saw them; the context figures travel alone
  // on their line, after the projection that carries the request pages read.
  const auto event_rows = fx.rows("SELECT kind FROM runtime_events WHERE sequence>" + cursor + " ORDER BY sequence");
  const auto lines = fx.lines->taken();
  std::vector<std::string> line_kinds;
  std::vector<std::string> appended;
  // Skips the lines already sent when the run was started, matching the cursor used for the event
  // rows.
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    const auto line = json::parse(lines[i]).value();
    const std::string kind(line.at("kind").as_string());
    line_kinds.push_back(kind);
    // Kinds the engine appends itself are picked out by name here, while the other side takes
    // every event the in-memory journal holds. If the engine begins to append another kind, it
    // must be added here or the two lists will differ.
    if (kind == "model.completed" || kind == "turn.completed")
      appended.push_back(kind + json::to_string(line.at("data")));
    // Only the number of figures is compared, since their values depend on the pages each journal
    // reads. A line carries the figures directly as its data.
    if (kind == "context.stats") appended.push_back(kind + std::to_string(line.at("data").as_object().size()));
  }
  EXPECT_EQ(line_kinds, event_rows);
  std::vector<std::string> seen;
  for (const auto& e : fake->events()) {
    if (e.kind == "context.stats") {
      // The engine's own event nests the figures under `stats`, next to other fields, so the count
      // is taken one level down to match the line's.
      seen.push_back(e.kind + std::to_string(e.payload.at("stats").as_object().size()));
    } else {
      seen.push_back(e.kind + json::to_string(json::Value(e.payload)));
    }
  }
  EXPECT_EQ(appended, seen);
  // The first nine kinds are the turn that calls the tool, the last five the turn that answers.
  // Each turn opens with two events from one append: the projection, then the figures.
  EXPECT_EQ(line_kinds, (Rows{"context.projection", "context.stats", "message.delta", "message.delta",
                              "model.completed", "message.completed", "tool.started", "tool.finished",
                              "turn.completed", "context.projection", "context.stats", "model.completed",
                              "message.completed", "turn.completed"}));

  // The path was stored in the call's arguments and in its result, so finding it in the raw bytes
  // would mean that content had reached the file in plain text.
  const std::string bytes = store::testing::read_file(fx.dir / "state.sqlite");
  EXPECT_EQ(bytes.find("plan.md"), std::string::npos);
}

// A job whose last write fails takes back its earlier writes and publishes nothing.
TEST(JournalWholeRun, AJobThatFailsHalfWayLeavesNoRowsAndSendsNoEvent) {
  // Each case pairs a trigger with a job that writes several things and meets the trigger on a
  // later one. The test compares the tables and the sent lines before and after the job.
  struct Case {
    const char* name;
    std::string trigger;  // makes the job's later write fail
    std::function<Task<Result<void>>(RuntimeJournal&, const store::StartedRun&)> job;
  };
  // A call of an earlier answer that has started.
  const auto earlier_call = [](const store::StartedRun& run) {
    // Gives the second case a call to finish and gives the others a row that must come through
    // unchanged. The state is `validated`, so a finalization that was not taken back would show in
    // the snapshot.
    return "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
           "arguments,state) VALUES('inv-1','" + run.conversation_id + "','" + run.run_id +
           "','resp-0','call-1',0,1,'files_write','{}','validated')";
  };
  // RAISE(ABORT) undoes just the statement that fired the trigger and leaves the transaction open,
  // so the earlier writes vanish only if the job rolls back. A TEMP trigger belongs to the
  // connection that created it, so it acts on the journal's writes only when they go through that
  // same connection.
  const std::vector<Case> cases = {
      {"an answer whose call cannot be planned",
       "CREATE TEMP TRIGGER refuse AFTER INSERT ON tool_invocations BEGIN SELECT RAISE(ABORT,'disk full'); END",
       [](RuntimeJournal& journal, const store::StartedRun& run) -> Task<Result<void>> {
         auto call = agent_core::fakes::definition("files_write");
         Invocation inv;
         inv.id = "inv-2";
         inv.session_id = run.conversation_id;
         inv.run_id = run.run_id;
         inv.response_id = "resp-1";
         // The same call id stands in the answer's call part below, which ties the planned
         // invocation to what the model asked for.
         inv.call_id = "call-2";
         inv.tool = call;
         inv.arguments = json::Object();
         Message answer = agent_core::fakes::assistant("Writing.", {Part::Call{"call-2", "files_write", json::Object(),
                                                                               std::nullopt}});
         std::vector<Invocation> calls = {inv};
         // `resp-1` is the stream the test opened during setup. The snapshot counts streams, so
         // one closed by the failed job would be noticed.
         co_return co_await journal.complete_message(run.run_id, "resp-1", std::move(answer), std::move(calls));
       }},
      {"a result whose call cannot be finalized",
       "CREATE TEMP TRIGGER refuse AFTER UPDATE ON tool_invocations BEGIN SELECT RAISE(ABORT,'disk full'); END",
       [](RuntimeJournal& journal, const store::StartedRun&) -> Task<Result<void>> {
         // `inv-1` is the row inserted by `earlier_call`; its update is what the trigger refuses.
         co_return co_await journal.finish_tool("inv-1", written("plan.md"));
       }},
      {"context figures whose second event cannot be stored",
       "CREATE TEMP TRIGGER refuse AFTER INSERT ON runtime_events WHEN NEW.kind='context.stats' "
       "BEGIN SELECT RAISE(ABORT,'disk full'); END",
       [](RuntimeJournal& journal, const store::StartedRun& run) -> Task<Result<void>> {
         // One append with this payload becomes two event rows. The trigger looks at the kind, so
         // the projection is stored first and the refusal falls on the figures after it; the event
         // count then shows whether the first row was taken back.
         json::Value payload = json::Object();
         payload.as_object()["stats"] = json::Object{{"input_budget", 6759}};
         payload.as_object()["rows_read"] = 2;
         payload.as_object()["pages_read"] = 1;
         KOVRA_CO_TRY_VOID(co_await journal.append_event(run.run_id, "context.stats", std::move(payload)));
         co_return ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case keeps one case's trigger, which has the same name in all of
    // them, out of the next.
    JournalFixture fx;
    const auto run = fx.start("req-1");
    ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "resp-1", false)));
    {
      auto guard = lock_for_test(*fx.db->store);
      // The insert has to come before the trigger: the first case's trigger refuses any insert
      // into this table, this one included.
      ASSERT_TRUE(guard.connection().exec(earlier_call(run)));
      ASSERT_TRUE(guard.connection().exec(c.trigger));
    }
    // Everything is gathered in one row so that a single comparison covers all four tables. Calls
    // are listed with their states, as in `inv-1:validated`, because a count alone would not show
    // an update. The inner ORDER BY keeps the joined list stable.
    const std::string snapshot =
        "SELECT (SELECT count(*) FROM transcript), (SELECT group_concat(id||':'||state) FROM "
        "(SELECT id, state FROM tool_invocations ORDER BY id)), (SELECT count(*) FROM runtime_events), "
        "(SELECT count(*) FROM model_streams)";
    // Taken after the setup, so the rows and lines from starting the run and opening the stream
    // belong to both sides of the comparison.
    const auto before = fx.rows(snapshot);
    const auto lines = fx.lines->taken().size();
    auto failed = fx.run(c.job(*fx.journal, run));
    EXPECT_FALSE(failed);
    EXPECT_EQ(fx.rows(snapshot), before);
    EXPECT_EQ(fx.lines->taken().size(), lines);
  }
}

// Three calls take three paths: `inv-a` is finished twice, `inv-b` is finished with a pending
// outcome and `inv-c` is left alone. The checks then follow each through the tables and the
// unresolved list.
TEST(JournalWholeRun, ResultsAreRecordedOnceAndUnsettledCallsStayListed) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  {
    auto guard = lock_for_test(*fx.db->store);
    ASSERT_TRUE(guard.connection().exec(
        "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
        "arguments,state) VALUES('inv-a','" + run.conversation_id + "','" + run.run_id +
        "','resp','call-a',0,1,'shot','{}','validated'),('inv-b','" + run.conversation_id + "','" + run.run_id +
        "','resp','call-b',1,1,'write','{}','validated'),('inv-c','" + run.conversation_id + "','" + run.run_id +
        "','resp','call-c',2,1,'write','{}','validated')"));
  }
  auto shot = written("screen.png");
  shot.images = {{"image/png", "aGVsbG8="}, {"image/png", "d29ybGQ="}};
  ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-a", shot)));
  // Finishing a call again succeeds but changes nothing: the stored path stays `screen.png`, and
  // no further transcript row or event appears.
  ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-a", written("again.png"))));
  agent_core::ToolResult pending;
  // A pending outcome is recorded like any other result, yet it does not settle the call, as the
  // list at the end shows.
  pending.outcome = agent_core::Outcome::pending;
  ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-b", pending)));

  // Images leave the result for tool outputs, each shown to the model right after it.
  EXPECT_EQ(fx.rows("SELECT payload FROM tool_outputs ORDER BY rowid"), (Rows{"aGVsbG8=", "d29ybGQ="}));
  // In order: the result of `inv-a`, its two images, the result of `inv-b`. The repeated finish
  // would have shown up as an extra `tool_result`.
  EXPECT_EQ(fx.rows("SELECT kind FROM transcript WHERE kind<>'message' ORDER BY sequence"),
            (Rows{"tool_result", "observation", "observation", "tool_result"}));
  EXPECT_EQ(fx.rows("SELECT json_extract(result,'$.images') IS NULL, json_extract(result,'$.data.path') "
                    "FROM tool_invocations WHERE id='inv-a'"),
            Rows{"1|screen.png"});
  // Three finishes succeeded but only two recorded something, one for `inv-a` and one for `inv-b`.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events WHERE kind='tool.finished'"), Rows{"2"});

  auto unknown = fx.run(fx.journal->finish_tool("inv-none", written("x")));
  // An unknown id is an error, unlike a repeated finish, which is accepted quietly.
  EXPECT_FALSE(unknown);

  auto unresolved = fx.run(fx.journal->unresolved_invocations(run.conversation_id));
  ASSERT_TRUE(unresolved) << unresolved.error().message;
  std::vector<std::string> listed;
  for (const auto& u : *unresolved) listed.push_back(u.invocation.id + ":" + u.state + ":" + u.invocation.tool.id);
  // The stored state alone does not decide who is listed: `inv-b` is finalized but its outcome is
  // pending, so it stays beside the unfinished `inv-c`. `inv-a` has a settled result and drops
  // out.
  EXPECT_EQ(listed, (Rows{"inv-b:finalized:write", "inv-c:validated:write"}));
}

TEST(JournalWholeRun, FollowUpRunsBeginOnceAfterTheLatestRun) {
  JournalFixture fx;
  const auto first = fx.start("req-1");
  {
    auto guard = lock_for_test(*fx.db->store);
    // Writes the two fields straight into the stored configuration, before the run is loaded, so
    // that the later query can tell whether a follow-up run's configuration keeps them. No WHERE
    // is needed while the database holds a single run.
    ASSERT_TRUE(guard.connection().exec(
        "UPDATE run_configurations SET payload=json_set(payload,'$.cloud_context',json('{\"repo\":\"r\"}'),"
        "'$.studios',json('[\"s1\"]'))"));
  }
  ASSERT_TRUE(fx.run(fx.journal->run_status(first.run_id, "completed", std::nullopt)));
  auto loaded = fx.run(fx.journal->load_run(first.run_id));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->input.prompt, "Plan the trip");
  EXPECT_EQ(loaded->input.request_id, "req-1");

  agent_types::RunInput input = loaded->input;
  // The request id decides whether a begin is new. Keeping `req-1` here would name a request that
  // already has a run.
  input.request_id = "follow-1";
  input.prompt = "Now the budget";
  input.settings.max_iterations = 25;
  const auto lines_before = fx.lines->taken().size();
  auto begun = fx.run(fx.journal->begin_follow_up_run(input));
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->session_id, first.conversation_id);
  EXPECT_EQ(begun->status, "running");
  EXPECT_EQ(begun->input.prompt, "Now the budget");
  EXPECT_EQ(begun->input.grant, loaded->input.grant);
  // The limit of 25 given above does not come back in the begun run's settings. This fits the case
  // below where an input differing only in its limit still finds the same run.
  EXPECT_EQ(begun->input.settings.max_iterations, 0u);

  auto latest = fx.run(fx.journal->latest_run(first.conversation_id));
  // Two layers are checked: the read succeeded, and it found a run.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, begun->id);
  EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.cloud_context.repo'), json_extract(payload,'$.studios') "
                    "FROM run_configurations WHERE run_id='" + begun->id + "'"),
            Rows{R"(r|["s1"])"});

  struct Case {
    const char* name;
    std::string session;
    std::uint32_t iterations;
    std::string error;  // empty: the first follow-up comes back
  };
  const std::vector<Case> cases = {
      {"same input again", first.conversation_id, 25, ""},
      {"differs only in its iteration limit", first.conversation_id, 3, ""},
      {"request id of another conversation", "other-conversation", 25, "Request ID reused with different payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the first follow-up's input, so all of them reuse the
    // request id `follow-1` and differ only in the fields set here.
    auto again_input = input;
    again_input.session_id = c.session;
    again_input.settings.max_iterations = c.iterations;
    auto again = fx.run(fx.journal->begin_follow_up_run(again_input));
    if (c.error.empty()) {
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->id, begun->id);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, c.error);
    }
  }
  // The first run and one follow-up. None of the three repeated begins added a row.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runs"), Rows{"2"});
  std::vector<std::string> started_lines;
  const auto lines = fx.lines->taken();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    started_lines.emplace_back(json::parse(lines[i]).value().at("kind").as_string());
  }
  // One line for the four begins so far: a begin that returns an existing run, or is refused, does
  // not announce a start again.
  EXPECT_EQ(started_lines, Rows{"run.started"});

  // A grant that is no task grant refuses the begin and leaves nothing behind.
  auto bad = input;
  bad.request_id = "follow-2";
  bad.grant.scope = value(R"({"mode":"supervised"})");
  EXPECT_FALSE(fx.run(fx.journal->begin_follow_up_run(bad)));
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runs"), Rows{"2"});

  auto none = fx.run(fx.journal->latest_run("no-such-conversation"));
  ASSERT_TRUE(none);
  // A conversation without runs is a successful read with an empty value, not an error, so callers
  // must check both.
  EXPECT_FALSE(none->has_value());
}

// The same call is made before and after the table is set. The refused attempt leaves no row
// behind, so the single row at the end belongs to the second one, even though both use `resp-1`.
TEST(JournalWholeRun, BuiltInProviderCallsNeedTheModelTable) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  agent_types::settings::Settings settings;
  settings.provider = "kovra";
  settings.model = "k-large";
  auto refused = fx.run(fx.journal->begin_provider_operation(run.run_id, "resp-1", settings, "fp"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "kovra_model_unavailable");
  fx.journal->set_provider_models({{"k-large", "anthropic"}});
  ASSERT_TRUE(fx.run(fx.journal->begin_provider_operation(run.run_id, "resp-1", settings, "fp")));
  // The row holds the provider that the table gives for the model, not the built-in name from the
  // settings.
  EXPECT_EQ(fx.rows("SELECT provider, model, state FROM model_provider_operations"), Rows{"anthropic|k-large|started"});
}

}  // namespace
}  // namespace kovra::runtime::journal
