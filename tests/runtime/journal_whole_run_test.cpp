// A whole run through the journal on an encrypted state database: a provider call, a streamed
// answer that asks for a tool, the call started and its result recorded, an event and the final
// status. The script is written against the journal port alone, so the same sequence can be held
// to the engine's in-memory journal; then the recording of results and the runs the engine begins.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;
using agent_types::context::Part;

json::Value value(std::string_view text) { return json::parse(text).value(); }

Invocation planned_call(const std::string& session, const std::string& run, std::string id, std::string call,
                        std::string tool, std::string arguments) {
  Invocation inv;
  inv.id = std::move(id);
  inv.session_id = session;
  inv.run_id = run;
  inv.response_id = "resp-1";
  inv.call_id = std::move(call);
  inv.tool.id = std::move(tool);
  inv.tool.version = 1;
  inv.arguments = value(arguments);
  inv.grant_revision = 1;
  inv.fingerprint = "fp-" + inv.id;
  return inv;
}

agent_core::ToolResult written(std::string_view path) {
  agent_core::ToolResult result;
  result.data = json::Object{{"path", path}, {"bytes", 42}};
  result.execution = agent_core::ToolExecution{agent_core::Dispatch::sent, agent_core::Verification::verified,
                                               std::nullopt, {}};
  return result;
}

struct RunTrace {
  std::vector<std::string> answers;  // what the engine was told at each step
};

// The run as the engine drives it: everything goes through the port, nothing else.
Task<Result<RunTrace>> whole_run(ports::JournalStore& journal, std::string session, std::string run) {
  RunTrace trace;
  agent_types::settings::Settings settings;
  settings.provider = "openai";
  settings.model = "m1";
  KOVRA_CO_TRY_VOID(co_await journal.begin_provider_operation(run, "resp-1", settings, "req-fp"));
  KOVRA_CO_TRY_VOID(co_await journal.begin_run(run, 0));
  KOVRA_CO_TRY_VOID(co_await journal.open_model_stream(run, "resp-1", false));
  for (const std::string piece : {"Writing ", "the plan."}) {
    ports::ModelEvent delta = ports::ModelEvent::TextDelta{piece};
    KOVRA_CO_TRY_VOID(co_await journal.record_model_event("resp-1", std::move(delta)));
  }
  auto call = planned_call(session, run, "inv-1", "call-1", "write", R"({"path":"plan.md"})");
  Message answer;
  answer.role = "assistant";
  answer.parts = {Part::Text{"Writing the plan."}, Part::Call{"call-1", "write", call.arguments, std::nullopt}};
  std::vector<Invocation> calls = {call};
  KOVRA_CO_TRY_VOID(co_await journal.complete_message(run, "resp-1", std::move(answer), std::move(calls)));
  KOVRA_CO_TRY_VOID(co_await journal.start_tool(call));
  auto result = written("plan.md");
  KOVRA_CO_TRY_VOID(co_await journal.finish_tool("inv-1", std::move(result)));
  json::Object turn;
  turn["turn"] = 1;
  KOVRA_CO_TRY(auto event, co_await journal.append_event(run, "turn.completed", std::move(turn)));
  trace.answers.push_back(event.kind + json::to_string(json::Value(event.payload)));
  std::vector<std::pair<ToolDefinition, bool>> no_tools;
  KOVRA_CO_TRY(auto outcome, co_await journal.complete_or_continue(run, std::move(no_tools)));
  trace.answers.push_back(outcome.completed ? "completed" : "continues");
  KOVRA_CO_TRY_VOID(co_await journal.run_status(run, "completed", std::nullopt));
  co_return trace;
}

TEST(JournalWholeRun, RowsAndLinesMatchWhatTheInMemoryJournalSaw) {
  JournalFixture fx;
  const auto started = fx.start("req-1");
  const auto cursor = fx.rows("SELECT COALESCE(MAX(sequence),0) FROM runtime_events").front();

  auto real = fx.run(whole_run(*fx.journal, started.conversation_id, started.run_id));
  ASSERT_TRUE(real) << real.error().message;

  agent_core::fakes::FakeJournal fake;
  ports::RunRecord record;
  record.id = started.run_id;
  record.session_id = started.conversation_id;
  record.status = "running";
  fake.add_run(record);
  auto reference = fx.run(whole_run(fake, started.conversation_id, started.run_id));
  ASSERT_TRUE(reference) << reference.error().message;
  EXPECT_EQ(real->answers, reference->answers);

  // The recorded result reads back as the result the in-memory journal kept.
  const auto stored = fx.rows("SELECT result FROM tool_invocations WHERE id='inv-1'");
  ASSERT_EQ(stored.size(), 1u);
  auto read_back = agent_core::ToolResult::from_json(stored.front());
  ASSERT_TRUE(read_back) << read_back.error().message;
  ASSERT_EQ(fake.results().count("inv-1"), 1u);
  EXPECT_EQ(*read_back, fake.results().at("inv-1"));

  EXPECT_EQ(fx.rows("SELECT status FROM runs"), Rows{"completed"});
  EXPECT_EQ(fx.rows("SELECT provider, model, fingerprint, state FROM model_provider_operations"),
            Rows{"openai|m1|req-fp|received"});
  EXPECT_EQ(fx.rows("SELECT state, result_sequence IS NOT NULL FROM tool_invocations"), Rows{"finalized|1"});
  EXPECT_EQ(fx.rows("SELECT kind, json_extract(payload,'$.role') FROM transcript WHERE sequence>1 ORDER BY sequence"),
            (Rows{"message|assistant", "tool_result|tool"}));

  // One line per event row of the run, in row order, each after its commit.
  const auto event_rows = fx.rows("SELECT kind FROM runtime_events WHERE sequence>" + cursor + " ORDER BY sequence");
  std::vector<std::string> line_kinds;
  for (const auto& line : fx.lines->taken()) {
    line_kinds.emplace_back(json::parse(line).value().at("kind").as_string());
  }
  EXPECT_EQ(line_kinds, event_rows);
  EXPECT_EQ(line_kinds, (Rows{"message.delta", "message.delta", "message.completed", "tool.started", "tool.finished",
                              "turn.completed"}));
  const auto finished = json::parse(fx.lines->taken()[4]).value().at("data");
  EXPECT_EQ(json::to_string(finished),
            R"({"call_id":"call-1","tool":"write","invocation_id":"inv-1","response_id":"resp-1",)"
            R"("status":"finished","outcome":"succeeded","execution":{"dispatch":"sent","verification":"verified"}})");

  const std::string bytes = store::testing::read_file(fx.dir / "state.sqlite");
  EXPECT_EQ(bytes.find("plan.md"), std::string::npos);
}

TEST(JournalWholeRun, ResultsAreRecordedOnceAndUnsettledCallsStayListed) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  {
    auto guard = fx.db->store->lock();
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
  ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-a", written("again.png"))));
  agent_core::ToolResult pending;
  pending.outcome = agent_core::Outcome::pending;
  ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-b", pending)));

  // Images leave the result for tool outputs, each shown to the model right after it.
  EXPECT_EQ(fx.rows("SELECT payload FROM tool_outputs ORDER BY rowid"), (Rows{"aGVsbG8=", "d29ybGQ="}));
  EXPECT_EQ(fx.rows("SELECT kind FROM transcript WHERE kind<>'message' ORDER BY sequence"),
            (Rows{"tool_result", "observation", "observation", "tool_result"}));
  EXPECT_EQ(fx.rows("SELECT json_extract(result,'$.images') IS NULL, json_extract(result,'$.data.path') "
                    "FROM tool_invocations WHERE id='inv-a'"),
            Rows{"1|screen.png"});
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events WHERE kind='tool.finished'"), Rows{"2"});

  auto unknown = fx.run(fx.journal->finish_tool("inv-none", written("x")));
  EXPECT_FALSE(unknown);

  auto unresolved = fx.run(fx.journal->unresolved_invocations(run.conversation_id));
  ASSERT_TRUE(unresolved) << unresolved.error().message;
  std::vector<std::string> listed;
  for (const auto& u : *unresolved) listed.push_back(u.invocation.id + ":" + u.state + ":" + u.invocation.tool.id);
  EXPECT_EQ(listed, (Rows{"inv-b:finalized:write", "inv-c:validated:write"}));
}

TEST(JournalWholeRun, FollowUpRunsBeginOnceAfterTheLatestRun) {
  JournalFixture fx;
  const auto first = fx.start("req-1");
  {
    auto guard = fx.db->store->lock();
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
  EXPECT_EQ(begun->input.settings.max_iterations, 0u);

  auto latest = fx.run(fx.journal->latest_run(first.conversation_id));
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
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runs"), Rows{"2"});
  std::vector<std::string> started_lines;
  const auto lines = fx.lines->taken();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    started_lines.emplace_back(json::parse(lines[i]).value().at("kind").as_string());
  }
  EXPECT_EQ(started_lines, Rows{"run.started"});

  // A grant that is no task grant refuses the begin and leaves nothing behind.
  auto bad = input;
  bad.request_id = "follow-2";
  bad.grant.scope = value(R"({"mode":"supervised"})");
  EXPECT_FALSE(fx.run(fx.journal->begin_follow_up_run(bad)));
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runs"), Rows{"2"});

  auto none = fx.run(fx.journal->latest_run("no-such-conversation"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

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
  EXPECT_EQ(fx.rows("SELECT provider, model, state FROM model_provider_operations"), Rows{"anthropic|k-large|started"});
}

}  // namespace
}  // namespace kovra::runtime::journal
