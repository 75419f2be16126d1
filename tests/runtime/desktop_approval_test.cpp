// What the task grant makes of a desktop call, and the question a desktop batch puts to the person.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/desktop_approval.hpp"
#include "kovra/tools_common/surface_batch.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace ts = tools_common::surface;
using agent_core::ports::PolicyDecision;

TEST(DesktopDecision, FollowsTheGrantsSwitchAndMode) {
  using M = protocol::PermissionMode;
  using K = PolicyDecision::Kind;
  struct Case {
    const char* name;
    bool observation;
    bool desktop;
    M mode;
    K expected;
  };
  const std::vector<Case> cases = {
      {"looks with the desktop granted, read-only", true, true, M::read_only, K::allowed},
      {"looks with the desktop granted, supervised", true, true, M::supervised, K::allowed},
      {"looks without the desktop", true, false, M::full_access, K::denied},
      {"acts, scoped", false, true, M::scoped, K::allowed},
      {"acts, full access", false, true, M::full_access, K::allowed},
      {"acts, supervised", false, true, M::supervised, K::approval_required},
      {"acts, read-only", false, true, M::read_only, K::denied},
      {"acts without the desktop", false, false, M::full_access, K::denied},
  };
  for (const auto& c : cases) {
    protocol::Permissions grant;
    grant.desktop = c.desktop;
    grant.mode = c.mode;
    const auto decision = desktop_decision(grant, c.observation);
    EXPECT_EQ(decision.kind, c.expected) << c.name;
    if (c.expected == K::denied) {
      EXPECT_EQ(decision.reason, "Task permission denied") << c.name;
    }
  }
}

TEST(DesktopRequest, ShowsTheBatchWithItsLabelsAndGroups) {
  auto batch = ts::parse_batch_for(
      json::parse(R"({"steps":[{"kind":"press","id":"c1"},{"kind":"type","text":"Ada"}]})").value(), false);
  ASSERT_TRUE(batch) << batch.error().message;
  const auto request = desktop_request(&*batch, {"Nhấn Gửi", "Gõ Ada"});
  EXPECT_EQ(request.at("driver"), "desktop");
  EXPECT_EQ(request.at("kind"), "sequence");
  EXPECT_EQ(request.at("target_label"), "Màn hình đã cấp quyền");
  EXPECT_EQ(json::to_string(request.at("step_labels")), R"(["Nhấn Gửi","Gõ Ada"])");
  EXPECT_EQ(request.at("actions").as_array().size(), 2U);
  EXPECT_FALSE(request.at("groups").as_array().empty());
  EXPECT_NE(std::string(request.at("value").as_string()).find("\n  \"steps\": ["), std::string::npos);
  EXPECT_FALSE(request.contains("needs"));

  const auto looking = desktop_request(nullptr, {});
  EXPECT_EQ(json::to_string(json::Value(looking)),
            R"({"driver":"desktop","kind":"observe","target_label":"Màn hình đã cấp quyền","value":""})");
}

}  // namespace
}  // namespace kovra::runtime::run_host
