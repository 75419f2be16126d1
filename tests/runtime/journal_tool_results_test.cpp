// Recording a finished call: the execution record a result lacks, the action of a call that was
// never sent, an inline image and an output too large for the model kept aside, all in the one
// transaction of the recording.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;

// Without a dispatch argument the result has no execution record, and the journal has to supply
// one; the cases that do this expect not_sent to be stored.
agent_core::ToolResult result_of(agent_core::Outcome outcome, std::string_view data,
                                 std::optional<agent_core::Dispatch> dispatch = std::nullopt) {
  agent_core::ToolResult result;
  result.outcome = outcome;
  result.data = json::parse(data).value();
  if (dispatch) result.execution = agent_core::ToolExecution{*dispatch, agent_core::Verification::unverified, {}, {}};
  return result;
}

// Each case finishes one executing call that has an action row of the same id, then reads the
// action, the stored result, the outputs kept aside and the transcript.
TEST(JournalToolResults, RecordingSettlesTheCallsActionAndKeepsLargeContentAside) {
  struct Case {
    const char* name;
    agent_core::ToolResult result;
    std::string setup;  // more SQL before the recording; $R is the run id
    // The two columns are joined by a bar: rejected|1 is a rejected action with a result,
    // executing|0 one left untouched.
    Rows action;        // status and result of the action row afterwards
    std::string dispatch;   // the stored execution's dispatch
    Rows outputs;           // the tool outputs kept: "result" for the whole result, else the length
    Rows shown;             // transcript rows after the request: kind, and whether the result is a preview
  };
  // With the context figures below, 14000 characters stay inline and 16000 do not, so the two
  // cases hold the limit between them.
  const std::string fits(14000, 'y');
  // Copies the conversation and run ids from runs, which holds a single row here, so the figures
  // belong to the run under test.
  const std::string budget =
      "INSERT INTO runtime_events(id,conversation_id,run_id,kind,payload,created_at) SELECT 'ev-1',conversation_id,"
      "id,'context.stats','{\"input_budget\":30000,\"fixed_tokens\":10000}','t' FROM runs";
  // The first three cases all have the outcome rejected, but only the first settles the action: a
  // call marked as sent, or one with a recorded step, may already have had an effect. In the image
  // case the output is 8 long because the encoded text has 8 characters, and an observation row
  // follows the tool result.
  const std::vector<Case> cases = {
      {"a refusal before dispatch rejects the prepared action",
       result_of(agent_core::Outcome::rejected, R"({"executed":false,"code":"denied"})"),
       "",
       {"rejected|1"},
       "not_sent",
       {},
       {"tool_result|0"}},
      {"a refusal that says it was sent leaves the action",
       result_of(agent_core::Outcome::rejected, R"({"code":"denied"})", agent_core::Dispatch::sent),
       "",
       {"executing|0"},
       "sent",
       {},
       {"tool_result|0"}},
      {"an action with step evidence is left",
       result_of(agent_core::Outcome::rejected, R"({"executed":false})"),
       "INSERT INTO action_steps VALUES('inv-1',0,'{}',NULL,'dispatching')",
       {"executing|0"},
       "not_sent",
       {},
       {"tool_result|0"}},
      {"an inline image leaves the data for a tool output",
       result_of(agent_core::Outcome::succeeded, R"({"image_base64":"aGVsbG8=","content_type":"image/png","w":1})",
                 agent_core::Dispatch::sent),
       "",
       {"executing|0"},
       "sent",
       {"8"},
       {"tool_result|0", "observation|0"}},
      {"an output longer than the run's inline room is previewed",
       result_of(agent_core::Outcome::succeeded, R"({"text":")" + std::string(20000, 'x') + R"("})",
                 agent_core::Dispatch::sent),
       "",
       {"executing|0"},
       "sent",
       {"result"},
       {"tool_result|1"}},
      {"the room follows the run's latest context figures",
       result_of(agent_core::Outcome::succeeded, R"({"text":")" + fits + R"("})", agent_core::Dispatch::sent),
       budget,
       {"executing|0"},
       "sent",
       {},
       {"tool_result|0"}},
      {"beyond that room the output is previewed",
       result_of(agent_core::Outcome::succeeded, R"({"text":")" + std::string(16000, 'z') + R"("})",
                 agent_core::Dispatch::sent),
       budget,
       {"executing|0"},
       "sent",
       {"result"},
       {"tool_result|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const auto run = fx.start("req-1");
    {
      auto guard = lock_for_test(*fx.db->store);
      auto& db = guard.connection();
      ASSERT_TRUE(db.exec("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,"
                          "call_sequence,tool,arguments,state) VALUES('inv-1','" + run.conversation_id + "','" +
                          run.run_id + "','resp','call-1',0,1,'files_write','{}','executing')"));
      ASSERT_TRUE(db.exec("INSERT INTO actions VALUES('inv-1','" + run.run_id + "','{}','executing',NULL,'t')"));
      // The extra SQL runs last because it builds on rows that exist by now: the step names inv-1,
      // and the context figures are selected from runs.
      if (!c.setup.empty()) {
        ASSERT_TRUE(db.exec(c.setup));
      }
    }
    ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-1", c.result)));
    EXPECT_EQ(fx.rows("SELECT status, result IS NOT NULL FROM actions"), c.action);
    // The trailing 1 holds for every case: the other results never had an image, and the one that
    // did must have lost it from the stored data.
    EXPECT_EQ(fx.rows("SELECT json_extract(result,'$.execution.dispatch'), json_extract(result,'$.data.image_base64') "
                      "IS NULL FROM tool_invocations"),
              Rows{c.dispatch + "|1"});
    // An output equal to the stored result shows that the invocation keeps the full text and only
    // the transcript gets the preview. Anything else is reported by its length.
    EXPECT_EQ(fx.rows("SELECT CASE WHEN payload=(SELECT result FROM tool_invocations) THEN 'result' ELSE "
                      "length(payload) END FROM tool_outputs ORDER BY rowid"),
              c.outputs);
    // Sequence 1 is the user's request written by start(), so it is skipped. An output_ref in the
    // first part marks a preview.
    EXPECT_EQ(fx.rows("SELECT kind, json_extract(payload,'$.parts[0].value.output_ref') IS NOT NULL FROM transcript "
                      "WHERE sequence>1 ORDER BY sequence"),
              c.shown);
  }
}

}  // namespace
}  // namespace kovra::runtime::journal

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;

// Surface tools add a diagnostics object to the finished event, built from selected members of the
// result's data; other tools send the event without it.
TEST(JournalToolResults, SurfaceToolsDigestTheirResultInTheFinishedEvent) {
  struct Case {
    const char* name;
    std::string tool;
    std::string data;
    std::string diagnostics;  // without result_bytes; empty: the event carries none
  };
  // The observation block is present even when the result has none: its members are null, except
  // has_next_tree_page, which is false.
  const std::string none_seen =
      R"("observation":{"id":null,"source_id":null,"projection":null,"session_generation":null,"document_id":null,)"
      R"("next_element_offset":null,"next_semantic_offset":null,"has_next_tree_page":false,)"
      R"("semantic_search_pages":null,"semantic_search_matches":null})";
  // Eight violations, of which the one at index 1 has a path of 300 characters. Only the first six
  // are considered and the long one is dropped, so 0, 2, 3, 4 and 5 remain; 6 and 7 do not move up
  // to fill the gap.
  std::string violations = "[";
  for (int i = 0; i < 8; ++i) {
    const std::string path = i == 1 ? std::string(300, 'p') : "/a" + std::to_string(i);
    violations += std::string(i ? "," : "") + R"({"path":")" + path + R"(","rule":"type"})";
  }
  violations += "]";
  // The expected form of a violation also names the two members that the input lacks, as null.
  const auto violation = [](int i) {
    return R"({"path":"/a)" + std::to_string(i) +
           R"(","rule":"type","required_property":null,"unexpected_properties":null})";
  };
  // In the case of values that do not qualify, elapsed_ms 0 is kept because zero is a valid time,
  // while 12.5, -1 and the code Bad-Code are dropped. encode_ms is given twice and the 3 of
  // driver_timing wins over the 7 of timing, which still supplies steps_ms. A next_tree_cursor
  // turns has_next_tree_page true. A stop_reason without a stop is left out, but the last case has
  // both and keeps both.
  const std::vector<Case> cases = {
      {"a tool that is no surface tool", "files_write", R"({"code":"done"})", ""},
      {"an observation with nothing to tell", "desktop_observe", "{}", "{" + none_seen + "}"},
      {"counts, timings and codes that do not qualify are left out", "desktop_action",
       R"({"code":"Bad-Code","elapsed_ms":0,"settle_ms":12.5,"image_bytes":-1,"driver_timing":{"encode_ms":3},)"
       R"("timing":{"encode_ms":7,"steps_ms":4},"stop_reason":"x",)"
       R"("observation":{"observation_id":"o-1","semantic_search":{"next_tree_cursor":"c","pages_scanned":2}}})",
       R"({"elapsed_ms":0,"observation":{"id":"o-1","source_id":null,"projection":null,"session_generation":null,)"
       R"("document_id":null,"next_element_offset":null,"next_semantic_offset":null,"has_next_tree_page":true,)"
       R"("semantic_search_pages":2,"semantic_search_matches":null},"encode_ms":3,"steps_ms":4})"},
      {"the first six argument violations that fit", "browser_action",
       R"({"code":"invalid_arguments","violations":)" + violations + "}",
       R"({"code":"invalid_arguments","argument_violations":[)" + violation(0) + "," + violation(2) + "," +
           violation(3) + "," + violation(4) + "," + violation(5) + "]," + none_seen + "}"},
      {"steps without timing still list their batch", "browser_action",
       R"({"steps":[{"status":"done","kind":"click"},{"kind":"type"}],"stop":{"at":1},"stop_reason":"user"})",
       R"({"batch_steps":[{"kind":"click","status":"done","reason":null,"perform_ms":null,"settle_ms":null},)"
       R"({"kind":"type","status":null,"reason":null,"perform_ms":null,"settle_ms":null}],)" +
           none_seen + R"(,"stop":{"at":1},"stop_reason":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const auto run = fx.start("req-1");
    {
      auto guard = lock_for_test(*fx.db->store);
      ASSERT_TRUE(guard.connection().exec(
          "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
          "arguments,state) VALUES('inv-1','" + run.conversation_id + "','" + run.run_id + "','resp','call-1',0,1,'" +
          c.tool + "','{}','executing')"));
    }
    agent_core::ToolResult result;
    result.data = json::parse(c.data).value();
    result.execution =
        agent_core::ToolExecution{agent_core::Dispatch::sent, agent_core::Verification::verified, {}, {}};
    ASSERT_TRUE(fx.run(fx.journal->finish_tool("inv-1", result)));
    const auto lines = fx.lines->taken();
    // The finished event is the last line sent, so back() finds it whatever came before.
    const auto line = json::parse(lines.back()).value();
    const auto& data = line.at("data").as_object();
    // The eighth member is diagnostics; for a tool that is no surface tool it must be absent, not
    // empty.
    ASSERT_EQ(data.size(), c.diagnostics.empty() ? 7u : 8u);
    if (c.diagnostics.empty()) continue;
    const auto& diagnostics = data.at("diagnostics").as_object();
    ASSERT_TRUE(diagnostics.contains("result_bytes"));
    // The exact size is not fixed here, only that it exceeds the two bytes of an empty object,
    // even when the data is empty.
    EXPECT_GT(diagnostics.at("result_bytes").to_number<std::uint64_t>(), 2u);
    json::Object rest;  // in order, without the size
    for (const auto& member : diagnostics) {
      if (member.key() != "result_bytes") rest[member.key()] = member.value();
    }
    // Comparing serialised text also checks the order of the members, which a comparison by key
    // would miss.
    EXPECT_EQ(json::to_string(json::Value(rest)), c.diagnostics);
  }
}

}  // namespace
}  // namespace kovra::runtime::journal
