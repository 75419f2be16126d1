// When a run's end gives the shared screen back, and what forgetting the last app approval does to
// the runs that use the screen.

#include <gtest/gtest.h>

#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/tools_computer/local_computer.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::computer::capture_grant {
namespace {

using testing::MethodFixture;

// Sets up runs that did or did not use the shared screen, then checks what decide returns when r1
// ends and which runs approval.forget revokes. Two pieces of state drive both: the optional
// cancellation token in each active run's entry, and the remembered approvals stored as one JSON
// list in the metadata table. The end-of-run cases also use the computer's record of which run
// owns the current observation.
constexpr std::string_view kAppApproval =
    R"({"target":{"kind":"app","id":"org.example.Fixture"},"group":"text","label":"Fixture"})";
constexpr std::string_view kOriginApproval =
    R"({"target":{"kind":"origin","id":"https://example.com"},"group":"navigate","label":"Example"})";

void remember(MethodFixture& f, const std::vector<std::string_view>& approvals) {
  std::string list = "[";
  // The list already holds "[", so a size above 1 means an entry came before and a comma is due.
  // With no approvals the stored value is "[]".
  for (const auto& a : approvals) list += (list.size() > 1 ? "," : "") + std::string(a);
  f.exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('remembered_approvals','" + list + "]')");
}

// With none the run is active but has no token. A cancelled token still marks the screen as used
// by the run that is ending, but no longer counts as use by another run.
enum class Token { none, live, cancelled };

void use(MethodFixture& f, const std::string& run, Token token) {
  auto& entry = f.activate(run);
  if (token == Token::none) return;
  entry.computer = async::CancellationToken();
  if (token == Token::cancelled) entry.computer->cancel();
}

TEST(CaptureGrant, EndOfRunDecisions) {
  struct Case {
    std::string name;
    Token mine;
    Token other;
    bool owns;  // the run's observation is the current one
    std::vector<std::string_view> remembered;
    Decision decision;
  };
  // Release needs two things: r1 used or observed the screen, and nothing else holds it. A live
  // token of r2 or a remembered app approval turns the answer into keep, while an origin approval
  // does not. With neither use nor observation the answer is none.
  const std::vector<Case> cases = {
      {"never used the screen", Token::none, Token::none, false, {}, Decision::none},
      {"used it alone", Token::live, Token::none, false, {}, Decision::release},
      {"revoked, still its own", Token::cancelled, Token::none, false, {}, Decision::release},
      {"another run still uses it", Token::live, Token::live, false, {}, Decision::keep},
      {"another run's use was revoked", Token::live, Token::cancelled, false, {}, Decision::release},
      {"only observed it", Token::none, Token::none, true, {}, Decision::release},
      {"observed it while another run uses it", Token::none, Token::live, true, {}, Decision::keep},
      {"an app approval is remembered", Token::live, Token::none, false, {kAppApproval}, Decision::keep},
      {"only an origin approval is remembered", Token::live, Token::none, false, {kOriginApproval}, Decision::release},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.services->computer = tools_computer::LocalComputer::make(f.runtime.blocking_executor());
    remember(f, c.remembered);
    use(f, "r1", c.mine);
    use(f, "r2", c.other);
    // Ownership is bound apart from the token, so a run can own the observation without ever
    // having been given one.
    if (c.owns) f.runtime.block_on(f.services->computer->bind_observation_owner("r1"));
    auto decided = f.runtime.block_on(decide(f.services, "r1"));
    ASSERT_TRUE(decided) << c.name << ": " << decided.error().message;
    EXPECT_EQ(*decided, c.decision) << c.name;
    EXPECT_TRUE(f.runtime.block_on(cleanup(f.services, "r1"))) << c.name;
  }
}

TEST(CaptureGrant, ForgettingTheLastAppApprovalRevokesTheRuns) {
  struct Case {
    std::string name;
    std::vector<std::string_view> remembered;
    std::string forget;  // the entry's params; empty: every entry
    bool revoked;
  };
  const std::string app = R"({"entry":{"kind":"app","id":"org.example.Fixture","group":"text"}})";
  // With Fixture and Other both remembered, forgetting Fixture leaves one app approval, so r1
  // keeps its token. Forgetting it when it stands alone, or forgetting everything, cancels the
  // token.
  const std::vector<Case> cases = {
      {"the last app approval", {kAppApproval}, app, true},
      {"everything", {kAppApproval, kOriginApproval}, "", true},
      {"an origin approval",
       {kOriginApproval},
       R"({"entry":{"kind":"origin","id":"https://example.com","group":"navigate"}})",
       false},
      {"one of two app approvals",
       {kAppApproval, R"({"target":{"kind":"app","id":"org.example.Other"},"group":"text","label":"Other"})"}, app,
       false},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.services->computer = tools_computer::LocalComputer::make(f.runtime.blocking_executor());
    remember(f, c.remembered);
    use(f, "r1", Token::live);
    use(f, "r2", Token::none);
    const auto params = c.forget.empty() ? json::Value(json::Object{}) : json::parse(c.forget).value();
    // The 12 characters compared are just the opening of the reply, since the entries that remain
    // differ from case to case.
    EXPECT_EQ(f.call("approval.forget", params).substr(0, 12), R"({"entries":[)") << c.name;
    std::lock_guard guard(f.services->run_control.active_runs.lock);
    const auto& runs = f.services->run_control.active_runs.runs;
    EXPECT_EQ(runs.at("r1").computer->is_cancelled(), c.revoked) << c.name;
    // A run that never used the screen is not made a user of it.
    EXPECT_FALSE(runs.at("r2").computer.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::computer::capture_grant
