// The receipt an action takes from its call's outcome, through both ways an action is journaled: a
// files, process or MCP call ends `failed` when it did not succeed, while an admitted desktop or
// browser batch says whether it was dispatched, so a failed, cancelled or pending batch is
// `executed` (its steps may have reached the screen).

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/preview_memo.hpp"
#include "kovra/runtime/run_host/step_context.hpp"
#include "kovra/tools_files/workspace.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::Outcome;
using kovra::runtime::testing::MethodFixture;

struct ReceiptFixture : MethodFixture {
  ReceiptFixture() {
    add_run("r", "running");
    activate("r");
  }

  // A validated call of the run, planned for a tool that claims nothing.
  store::invocations::Ids call(const std::string& id) {
    exec("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
         "arguments,state,metadata) VALUES('" + id + "','c','r','resp','call-" + id + "',0,1,'desktop_action','{}',"
         "'validated','{\"definition\":{\"id\":\"desktop_action\",\"version\":1,\"description\":\"d\",\"schema\":{},"
         "\"effect\":\"read\",\"independent_read\":true,\"resources\":[],\"timeout_ms\":1000}}')");
    return {"c", "r", id};
  }

  Result<void> through_local_dispatch(const store::invocations::Ids& ids, agent_core::ToolResult result) {
    KOVRA_TRY_VOID(runtime.block_on(journal_dispatch(services, ids, json::Object{{"kind", "write"}})));
    return runtime.block_on(record_receipt(services, ids.invocation_id, std::move(result)));
  }

  Result<void> through_step_context(const store::invocations::Ids& ids, agent_core::ToolResult result) {
    StepContext context(services, ids, json::Object{{"actions", json::Array()}}, 1, async::CancellationToken(), true,
                        false);
    KOVRA_TRY_VOID(runtime.block_on(context.admit()));
    return runtime.block_on(context.record_outcome(std::move(result)));
  }
};

TEST(ActionReceipts, EachJournalGivesAnOutcomeItsOwnReceipt) {
  struct Case {
    Outcome outcome;
    std::string call;
    std::string batch;
  };
  const std::vector<Case> cases = {
      {Outcome::succeeded, "executed", "executed"}, {Outcome::rejected, "rejected", "rejected"},
      {Outcome::failed, "failed", "executed"},      {Outcome::cancelled, "failed", "executed"},
      {Outcome::pending, "failed", "executed"},     {Outcome::uncertain, "uncertain", "uncertain"},
  };
  ReceiptFixture fx;
  int n = 0;
  for (const auto& c : cases) {
    agent_core::ToolResult result;
    result.outcome = c.outcome;
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(agent_core::name(c.outcome)) + (batch ? " (desktop batch)" : " (local call)"));
      const auto ids = fx.call("inv-" + std::to_string(n++));
      auto recorded = batch ? fx.through_step_context(ids, result) : fx.through_local_dispatch(ids, result);
      ASSERT_TRUE(recorded) << recorded.error().message;
      // The action and its invocation take the same word.
      EXPECT_EQ(fx.rows("SELECT a.status||'|'||i.state FROM actions a JOIN tool_invocations i ON i.id=a.id "
                        "WHERE a.id='" + ids.invocation_id + "'"),
                std::vector<std::string>{(batch ? c.batch : c.call) + "|" + (batch ? c.batch : c.call)});
    }
  }
}

// Stands for the files tool once the call is journaled: it writes nothing and succeeds.
class Succeeds final : public agent_core::ports::Tool {
 public:
  explicit Succeeds(tools::ToolSpec spec) : spec_(std::move(spec)) {}
  agent_types::ToolDefinition definition() const override { return spec_.definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation,
                                                                  agent_core::ports::ExecuteContext) override {
    agent_core::ToolResult done;
    done.outcome = Outcome::succeeded;
    done.data = json::Object{{"path", "new.txt"}};
    co_return done;
  }

 private:
  tools::ToolSpec spec_;
};

// A write the person was asked about journals the preview they were shown, taken once for the
// question: only the call with the question's exact fingerprint gets it, and only once; any other
// call previews for itself.
TEST(ActionReceipts, AnAskedWriteJournalsThePreviewItsQuestionTook) {
  ReceiptFixture fx;
  const auto folder = std::filesystem::temp_directory_path() / ("kovra-memo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto workspace = tools_files::Workspace::open_with_directory(folder.string(), false, std::nullopt);
  ASSERT_TRUE(workspace);
  auto files = std::make_shared<tools::FilesPackage>();
  files->workspace = std::make_shared<const tools_files::Workspace>(std::move(workspace).value());
  files->blocking = fx.runtime.blocking_executor();
  json::Object properties{{"path", json::Object{{"type", "string"}}}, {"content", json::Object{{"type", "string"}}}};
  const auto spec = tools::ToolSpec::make("write", "d", std::move(properties), {}, agent_types::Effect::write,
                                          tools::ToolFamily::Files);
  protocol::Permissions grant;
  grant.mode = protocol::PermissionMode::supervised;
  grant.workspace = folder.string();
  auto previews = std::make_shared<PreviewMemo>();
  LocalTool tool(spec, std::make_shared<Succeeds>(spec), fx.services, grant, files, previews);
  const json::Value shown(json::Object{{"diff", "as shown"}, {"before_hash", nullptr}});

  struct Case {
    std::string id;
    std::optional<std::string> kept;  // the fingerprint the question kept its preview under
    std::string fingerprint;
    bool shown_diff;
  };
  const std::vector<Case> cases = {{"inv-1", std::nullopt, "fp", false},
                                   {"inv-2", "fp", "other", false},
                                   {"inv-3", "fp", "fp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto ids = fx.call(c.id);
    if (c.kept) previews->keep(c.id, *c.kept, shown);
    agent_types::Invocation call;
    call.id = ids.invocation_id;
    call.session_id = ids.conversation_id;
    call.run_id = ids.run_id;
    call.fingerprint = c.fingerprint;
    call.arguments = json::Object{{"path", "new.txt"}, {"content", "hi\n"}};
    auto done = fx.runtime.block_on(tool.execute(std::move(call), agent_core::ports::ExecuteContext{}));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->outcome, Outcome::succeeded);
    const auto diff = fx.rows("SELECT json_extract(action,'$.diff') FROM actions WHERE id='" + c.id + "'");
    ASSERT_EQ(diff.size(), 1u);
    if (c.shown_diff) {
      EXPECT_EQ(diff[0], "as shown");
      // Handed out once: the question's entry is gone.
      EXPECT_FALSE(previews->take(c.id, "fp"));
    } else {
      EXPECT_NE(diff[0].find("+hi"), std::string::npos) << diff[0];
    }
    EXPECT_EQ(fx.rows("SELECT status FROM actions WHERE id='" + c.id + "'"), std::vector<std::string>{"executed"});
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kovra::runtime::run_host
