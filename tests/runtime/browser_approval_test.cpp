// What a browser batch asks of the person, and what remembered approvals make of a batch's needs.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/browser_approval.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/services/task_approvals.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace ts = tools_common::surface;
using testing::MethodFixture;

// Builds browser batches from JSON step text and checks three things made from them: the verdict a
// grant gives, the request shown to the person, and the scope left once remembered approvals are
// applied. The steps go through the real batch parser, and a text it refuses is recorded as a
// failure and yields an empty batch, so the caller still runs on. The scope cases first put
// approvals in two places, the store for good and the task approvals of an active run, and then
// ask what one run may do with them.
ts::Batch batch_of(const std::string& steps) {
  auto parsed = ts::parse_batch_for(json::parse("{\"steps\":[" + steps + "]}").value(), true);
  EXPECT_TRUE(parsed) << steps;
  return parsed ? *parsed : ts::Batch{};
}

// Each step is judged on its own site: where the batch starts no longer decides for a step after a
// navigation.
TEST(BrowserVerdict, EachStepIsJudgedOnTheSiteItActsOn) {
  const std::string press = R"({"kind":"press","id":"e1"})";
  const std::string to_bank = R"({"kind":"navigate","url":"https://bank.test/pay"})";
  const std::string to_cart = R"({"kind":"navigate","url":"https://shop.test/cart"})";
  const json::Value shop = json::Object{{"url", "https://shop.test/list"}};
  const json::Value no_url = json::Object{{"title", "blank"}};
  struct Case {
    const char* name;
    protocol::PermissionMode mode;
    std::string steps;
    const json::Value* page;
    BrowserVerdict expected;
  };
  using M = protocol::PermissionMode;
  using V = BrowserVerdict;
  // In the first case the batch starts on shop.test, but the press follows the move to bank.test,
  // which is not among the granted origins, so the answer is ask. In the third the page is null,
  // yet the navigation to shop.test/cart gives the press a granted site, so it is allowed. Without
  // a page address or an earlier navigation the site is unknown and a press has to ask.
  const std::vector<Case> cases = {
      {"leaves the granted site, then clicks", M::scoped, to_bank + "," + press, &shop, V::ask},
      {"clicks on the granted page", M::scoped, press, &shop, V::allow},
      {"moves within the granted site, then clicks", M::scoped, to_cart + "," + press, nullptr, V::allow},
      {"clicks with no page", M::scoped, press, nullptr, V::ask},
      {"clicks on a page without an address", M::scoped, press, &no_url, V::ask},
      {"only navigates away", M::scoped, to_bank, &shop, V::allow},
      {"reads under supervision",  M::supervised,
       R"({"kind":"scroll","x":1,"y":1,"dx":0,"dy":3},{"kind":"wait","seconds":0.1},)" + to_bank, &shop, V::allow},
      {"clicks under supervision", M::supervised, press, &shop, V::ask},
      {"clicks read-only after asking steps", M::read_only, to_bank + "," + press, &shop, V::deny},
      {"clicks anywhere under full access", M::full_access, to_bank + "," + press, &shop, V::allow},
  };
  for (const auto& c : cases) {
    protocol::Permissions grant;
    grant.mode = c.mode;
    // Each mode gets the same single origin. It settles the scoped cases only: supervised asks for
    // a press even on shop.test, and full access allows one on bank.test.
    grant.origins = {"https://shop.test"};
    EXPECT_EQ(browser_verdict(grant, batch_of(c.steps), c.page), c.expected) << c.name;
  }
}

TEST(BrowserRequest, ShowsTheStepsTheirLabelsAndThePage) {
  const json::Value page =
      json::Object{{"url", "https://shop.test/list"},
                   {"elements", json::Array{json::Object{{"ref", "e1"}, {"text", "Buy"}}}}};
  const auto batch = batch_of(R"({"kind":"press","id":"e1"},{"kind":"navigate","url":"https://bank.test/"})");
  const auto request = browser_request(batch, &page);
  EXPECT_EQ(request.at("driver"), json::Value("browser"));
  EXPECT_EQ(request.at("kind"), json::Value("sequence"));
  EXPECT_EQ(request.at("target_label"), json::Value("Trình duyệt đã chọn"));
  EXPECT_EQ(request.at("source_url"), json::Value("https://shop.test/list"));
  EXPECT_EQ(request.at("actions").as_array().size(), 2u);
  // The step itself carries only the id "e1". "Buy" can reach its label only through the page
  // element whose ref is "e1", so this shows that the page is looked up.
  EXPECT_NE(json::to_string(request.at("step_labels").at(0)).find("Buy"), std::string::npos)
      << json::to_string(request.at("step_labels"));
  EXPECT_EQ(request.at("groups"), json::parse(R"(["navigate","open"])").value());
  // A find result of 0 means the text begins with this, so the steps are shown as indented JSON
  // under a "steps" key.
  EXPECT_EQ(request.at("value").as_string().find("{\n  \"steps\": ["), 0u);
  // With no page the key is still there and holds a JSON null.
  EXPECT_EQ(browser_request(batch, nullptr).at("source_url"), json::Value(nullptr));
}

// An empty origin gives a need without a target, the form that no remembered approval can match.
ts::Need need(std::optional<std::string> origin, ts::ApprovalGroup group, std::string label) {
  std::optional<ts::Target> target;
  if (origin) target = ts::Target{ts::TargetKind::origin, *origin};
  return ts::Need{std::move(target), group, std::move(label)};
}

// The label "x" differs from the label of every need, so an activity detail of "A, B" must come
// from the needs and not from the remembered entries.
store::Remembered remembered(std::string origin, protocol::StepGroup group) {
  return store::Remembered{{protocol::TargetKind::origin, std::move(origin)}, group, "x"};
}

TEST(RememberedScope, CoversOnlyWhatWasRememberedForTheRunOrForGood) {
  using G = ts::ApprovalGroup;
  const std::string shop = "https://shop.test";
  struct Case {
    const char* name;
    std::vector<ts::Need> needs;
    bool covered;
    std::optional<std::string> activity;  // the detail of the run's activity when covered
    std::vector<G> open_groups;
  };
  // A detail drops a label only when it repeats the one just before it: A, A, B gives "A, B",
  // while A, B, A stays whole. One need that is not covered leaves the whole batch uncovered, and
  // open_groups lists just the groups of needs without a target, so the shop.test text need adds
  // nothing there. An empty list of needs does not count as covered.
  const std::vector<Case> cases = {
      {"remembered for good and for the run", {need(shop, G::navigate, "A"), need(shop, G::navigate, "A"),
                                               need("https://task.test", G::text, "B")}, true, "A, B", {}},
      {"labels repeated apart stay", {need(shop, G::navigate, "A"), need("https://task.test", G::text, "B"),
                                      need(shop, G::navigate, "A")}, true, "A, B, A", {}},
      {"same site, another group", {need(shop, G::text, "A")}, false, std::nullopt, {}},
      {"a need without a target", {need(shop, G::navigate, "A"), need(std::nullopt, G::shortcut, "")}, false,
       std::nullopt, {G::shortcut}},
      {"remembered for another run only", {need("https://other.test", G::open, "C")}, false, std::nullopt, {}},
      {"no needs", {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the activities table empty at the start, which the row
    // checks below rely on, since they read the whole table.
    MethodFixture f;
    f.add_run("r", "running");
    f.add_run("r2", "running");
    f.activate("r");
    f.activate("r2");
    {
      // The block ends the hold on the store before the active-runs lock is taken, so this setup
      // does not hold both at once.
      auto guard = lock_for_test(*f.services->store);
      ASSERT_TRUE(store::approvals::remember(guard, {remembered(shop, protocol::StepGroup::navigate)}));
    }
    {
      std::lock_guard held(f.services->run_control.active_runs.lock);
      services::add_for_task(f.services->task_approvals, f.services->run_control.active_runs, "r",
                             {remembered("https://task.test", protocol::StepGroup::text)});
      // This approval belongs to r2, while the scope is asked for r. It makes the other.test case
      // fail to be covered although an equal approval exists.
      services::add_for_task(f.services->task_approvals, f.services->run_control.active_runs, "r2",
                             {remembered("https://other.test", protocol::StepGroup::open)});
    }
    std::vector<json::Object> published;
    store::EventFeed feed([&published](std::span<const json::Object> records) {
      published.insert(published.end(), records.begin(), records.end());
    });
    auto guard = lock_for_test(*f.services->store);
    auto scope = remembered_scope(guard, feed, f.services->task_approvals, "c", "r", c.needs);
    ASSERT_TRUE(scope) << c.name << ": " << scope.error().message;
    EXPECT_EQ(scope->covered, c.covered) << c.name;
    EXPECT_EQ(scope->batch_approval, !c.covered) << c.name;
    EXPECT_EQ(scope->open_groups, c.open_groups) << c.name;
    const auto rows = store::testing::rows_of(guard.connection(), "SELECT title||'|'||detail FROM activities");
    if (c.activity) {
      EXPECT_EQ(rows, std::vector<std::string>{"Chạy theo lượt duyệt đã nhớ|" + *c.activity}) << c.name;
      // Both covered cases have three needs but rest on two approvals: navigate on shop.test from
      // the store and text on task.test from the run.
      EXPECT_EQ(scope->approvals.size(), 2u) << c.name;
    } else {
      EXPECT_TRUE(rows.empty()) << c.name;
    }
    // The runner admits what was approved and, for an approved batch, the steps the person saw.
    const auto approved = scope->approved();
    for (const auto& n : c.needs) {
      // Needs without a target are left out here, because open_groups accounts for them.
      if (n.target) {
        EXPECT_TRUE(approved.permits(n.target, n.group, false)) << c.name;
      }
    }
    // An approval must not spread from one site to another: navigate is remembered for shop.test,
    // and never.test is neither remembered nor needed.
    EXPECT_FALSE(approved.permits(ts::Target{ts::TargetKind::origin, "https://never.test"}, G::navigate, false))
        << c.name;
  }
}

TEST(RememberedScope, NeedsAreRememberableOnlyWhenEachNamesATarget) {
  ApprovalScope scope;
  scope.needs = {need("https://shop.test", ts::ApprovalGroup::navigate, "Buy")};
  json::Object request;
  annotate_needs(request, scope);
  EXPECT_EQ(json::to_string(json::Value(request)),
            R"({"needs":[{"target":{"kind":"origin","id":"https://shop.test"},"group":"navigate","label":"Buy"}],)"
            R"("rememberable":true})");
  // One need without a target is enough to turn the flag off, even beside one that has a target.
  // The same request object is used again, so the second call must also overwrite the earlier
  // true.
  scope.needs.push_back(need(std::nullopt, ts::ApprovalGroup::text, ""));
  annotate_needs(request, scope);
  EXPECT_EQ(request.at("rememberable"), json::Value(false));
}

}  // namespace
}  // namespace kovra::runtime::run_host
