/*
 * Checks how a skill tool turns a call into one operation on the store and the store's answer into
 * a recorded result. A test enters runs in the fixture's admission map and sets the store's
 * answer, then makes the call, which blocks until the tool has finished. The tool looks up the
 * run's admission, hands the budget check found there to the store, and wraps what comes back. The
 * fake store keeps its calls and the last check it was given, and the tests read these afterwards.
 */
#include <gtest/gtest.h>

#include <map>

#include "history_fake_store.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/skill_tools.hpp"
#include "kovra/agent_skills/records.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::skill_tools {
namespace {

using testing::HistoryFakeStore;

agent_types::ToolDefinition skill_definition(std::string id) {
  agent_types::ToolDefinition d;
  d.id = std::move(id);
  d.version = 1;
  d.schema = json::Object();
  d.timeout_ms = 30000;
  return d;
}

struct Fixture {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<HistoryFakeStore> store = std::make_shared<HistoryFakeStore>();
  std::map<std::string, ports::SkillBudgetCheck> admitted;

  Admitted lookup() {
    // Tells two cases apart: no entry means the run was not admitted, while an entry with a null
    // check means it was admitted without a budget check. The lambda holds a pointer to the
    // fixture, so the fixture must outlive the tool.
    return [this](const std::string& run_id) -> std::optional<ports::SkillBudgetCheck> {
      auto it = admitted.find(run_id);
      if (it == admitted.end()) return std::nullopt;
      return it->second;
    };
  }

  Result<ToolResult> call(std::string tool, std::string run_id, bool cancelled = false) {
    SkillTool skill(skill_definition(tool), store, lookup());
    agent_types::Invocation invocation;
    invocation.id = "inv-" + run_id;
    invocation.run_id = run_id;
    // The invocation carries the same definition as the tool, so the two agree on id and version.
    invocation.tool = skill_definition(tool);
    invocation.arguments = json::Object{{"skill_id", "s1"}};
    ports::ExecuteContext context{async::CancellationToken(), nullptr, async::OutputGate()};
    // Cancelled before the task is created, so the tool meets the cancellation at its first check.
    if (cancelled) context.cancellation.cancel();
    auto task = skill.execute(std::move(invocation), std::move(context));
    // Blocking here keeps the local tool alive until its task has ended.
    return runtime.block_on(std::move(task));
  }
};

// Refuses any text with the given code, so the code in an error shows which run's check was used.
ports::SkillBudgetCheck budget_refusing(Error::Code code) {
  return [code](std::string_view) -> Result<void> { return Error::coded(code); };
}

TEST(SkillTool, NothingReachesTheStoreBeforeTheRunIsAdmitted) {
  Fixture f;
  // This run is admitted, so only the cancellation can stop the first call. The second uses run-1,
  // which has no entry, and fails for that reason alone.
  f.admitted["run-2"] = budget_refusing("b2");
  auto cancelled = f.call("skill_load", "run-2", true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "skill_cancelled");
  auto unprepared = f.call("skill_load", "run-1");
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message, "skill_request_not_prepared");
  EXPECT_TRUE(f.store->calls().empty());
}

TEST(SkillTool, EachRunUsesItsOwnAdmission) {
  Fixture f;
  f.store->skill = [](const std::string&, const json::Value&) -> Result<json::Value> { return json::Value(1); };
  f.admitted["run-1"] = budget_refusing("one");
  f.admitted["run-2"] = budget_refusing("two");
  for (std::string run : {"run-1", "run-2"}) {
    auto result = f.call("skill_load", run);
    ASSERT_TRUE(result);
    ASSERT_TRUE(f.store->last_budget);
    // The fake store does not have to apply the check; the test calls the one it was handed and
    // reads the code. For run-1 that must be "one", even though run-2 is in the map too.
    EXPECT_EQ(f.store->last_budget("text").error().code, run == "run-1" ? "one" : "two");
    EXPECT_EQ(f.store->asked_call_id, "inv-" + run);
  }
  EXPECT_EQ(f.store->calls(),
            (std::vector<std::string>{"run_skill_tool run-1 skill_load", "run_skill_tool run-2 skill_load"}));
}

TEST(SkillTool, OutcomesOfTheOperation) {
  struct Case {
    std::string name;
    Result<json::Value> answer;
    std::string result;  // the recorded JSON, or empty when the call fails
  };
  // A success puts the value under "data" and adds evidence that grants no authority. A refusal is
  // still a successful call with a "rejected" outcome, and its code and reason are passed on.
  // Other errors get a fixed code and reason, so "disk failed" does not appear in the result. An
  // unusable journal is the one case that fails the call.
  const Case cases[] = {
      {"success passes the value through", json::Value(json::Object{{"loaded", true}, {"sandbox_resource_root", "/r"}}),
       R"({"outcome":"succeeded","data":{"loaded":true,"sandbox_resource_root":"/r"},)"
       R"("evidence":{"kind":"skill_context","grants_authority":false}})"},
      {"refusal of the skills library",
       agent_skills::SkillError{"skill_not_found", "Use an id from skill_list."}.to_error(),
       R"({"outcome":"rejected","data":{"status":"rejected","executed":false,"code":"skill_not_found",)"
       R"("reason":"Use an id from skill_list."},"evidence":null})"},
      {"refusal before dispatch",
       invocation::RejectedBeforeDispatch{"skill_quota", "Unload a skill first.", nullptr}.error(),
       R"({"outcome":"rejected","data":{"outcome":"rejected","status":"rejected","executed":false,)"
       R"("code":"skill_quota","reason":"Unload a skill first."},"evidence":null})"},
      {"anything else", Error::coded("io", "disk failed"),
       R"({"outcome":"rejected","data":{"outcome":"rejected","status":"rejected","executed":false,)"
       R"("code":"skill_operation_rejected","reason":"Check the selected skill and its resources."},"evidence":null})"},
      {"unusable journal", invocation::JournalUnavailable::error(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The entry alone admits the run; the null check sets no budget.
    f.admitted["run-1"] = nullptr;
    f.store->skill = [&](const std::string&, const json::Value&) { return c.answer; };
    auto result = f.call("skill_read", "run-1");
    if (c.result.empty()) {
      ASSERT_FALSE(result);
      // The error keeps its kind, so a caller can tell a lost journal from a refused operation.
      EXPECT_TRUE(invocation::JournalUnavailable::is(result.error()));
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->to_json(), c.result);
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core::skill_tools
