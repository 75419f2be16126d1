// The approval gate around one question: what may stop it before it is asked, and how each answer
// settles the question, the run's status and the call.

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/services/approval_gate.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using services::ApprovalAnswer;
using runtime::testing::MethodFixture;

const json::Value kAction = json::Object{{"effect", "write"}, {"driver", "files"}, {"kind", "write"}};

TEST(ApprovalGate, AQuestionIsOnlyAskedOfARunningRunWithItsGrantSettled) {
  MethodFixture f;
  f.add_run("gone", "running");
  auto ended = f.runtime.block_on(open_approval(f.services, "c", "gone", kAction));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "run_ended");

  f.add_run("r", "running");
  f.activate("r");
  f.exec("INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) VALUES('g','r','grant','{}','pending','t')");
  auto changing = f.runtime.block_on(open_approval(f.services, "c", "r", kAction));
  ASSERT_FALSE(changing);
  EXPECT_TRUE(store::dispatch_authority::is_grant_changed(changing.error()));
  // Neither asked anything nor touched the run.
  EXPECT_EQ(f.rows("SELECT count(*) FROM approvals"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"running"});
}

// Remembered approvals stand for the question: only the run's own checks remain, and nothing is
// asked, written or announced.
TEST(ApprovalGate, ACoveredCallIsOnlyCheckedAgainstTheRun) {
  MethodFixture f;
  f.add_run("r", "running");
  auto ended = f.runtime.block_on(approval_covered(f.services, "r"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "run_ended");
  f.activate("r");
  EXPECT_TRUE(f.runtime.block_on(approval_covered(f.services, "r")));
  f.exec("INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) VALUES('g','r','grant','{}','pending','t')");
  auto changing = f.runtime.block_on(approval_covered(f.services, "r"));
  ASSERT_FALSE(changing);
  EXPECT_TRUE(store::dispatch_authority::is_grant_changed(changing.error()));
  EXPECT_EQ(f.rows("SELECT count(*) FROM approvals"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.rows("SELECT count(*) FROM runtime_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"running"});
}

TEST(ApprovalGate, EveryAnswerLeavesTheRunRunning) {
  struct Case {
    const char* name;
    std::optional<ApprovalAnswer> answer;  // none: the run is cancelled while waiting
    std::string refusal;                   // empty when the call may go out
    std::vector<std::string> rows;         // the run's questions afterwards, by status
    bool revoked = false;                  // the run's skill access is withdrawn while it waits
  };
  const std::vector<Case> cases = {
      {"approved", ApprovalAnswer::approved_once, "", {"pending"}},
      {"approved for the task", ApprovalAnswer::approved_for_task, "", {"pending"}},
      {"declined expires every question of the run", ApprovalAnswer::rejected, "approval_not_granted",
       {"expired", "expired"}},
      {"cancelled", std::nullopt, "approval_not_granted", {"expired", "expired"}},
      {"the grant changed", ApprovalAnswer::superseded, "grant_changed", {"pending"}},
      {"approved after the run's skills were revoked", ApprovalAnswer::approved_once, "skill_access_revoked",
       {"pending"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodFixture f;
    f.add_run("r", "running");
    f.activate("r");
    // Another question of the run, asked before this one and still open.
    f.exec("INSERT INTO approvals(id,run_id,action,reason,status) VALUES('other','r','{}','x','pending')");
    auto open = f.runtime.block_on(open_approval(f.services, "c", "r", kAction));
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"waiting_approval"});
    EXPECT_TRUE(f.services->approval_waiters.contains(open->approval_id));
    // Announced with the question, naming none: the app reads the pending one.
    EXPECT_EQ(f.rows("SELECT kind || ' ' || payload FROM runtime_events WHERE run_id='r'"),
              std::vector<std::string>{"approval.required {}"});
    if (c.revoked) f.exec("INSERT INTO skill_access_revocations(run,id,hash) VALUES('r','s','h')");
    async::CancellationToken run_token;
    if (c.answer) {
      open->slot->send(*c.answer);
    } else {
      run_token.cancel();
    }
    auto decided = f.runtime.block_on(await_answer(f.services, "r", *open, run_token));
    if (c.refusal.empty()) {
      EXPECT_TRUE(decided) << decided.error().message;
    } else {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().code, c.refusal);
    }
    if (c.refusal == "approval_not_granted") {
      EXPECT_EQ(decided.error().message, "The user did not approve this invocation.");
    }
    EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"running"});
    EXPECT_FALSE(f.services->approval_waiters.contains(open->approval_id));
    EXPECT_EQ(f.rows("SELECT status FROM approvals WHERE id='other'").front(), c.rows.front());
  }
}

TEST(ApprovalGate, CancellationWinsOverAnAnswerAlreadyThere) {
  MethodFixture f;
  f.add_run("r", "running");
  f.activate("r");
  auto open = f.runtime.block_on(open_approval(f.services, "c", "r", kAction));
  ASSERT_TRUE(open);
  open->slot->send(ApprovalAnswer::approved_once);
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto late = f.runtime.block_on(await_answer(f.services, "r", *open, cancelled));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "approval_not_granted");
  EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"running"});
}

}  // namespace
}  // namespace kovra::runtime::session
