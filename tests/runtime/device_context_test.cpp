// The device description: how the computer status is read, what the computer lacks and in which
// order, and the two derived answers (available, can request consent).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/device_context.hpp"

namespace kovra::runtime::run_host::device_context {
namespace {

std::string requirements(const json::Object& context) { return json::to_string(context.at("desktop_requirements")); }

TEST(DeviceContext, ComputerStatusGrantAndSwitchesDecideTheRequirements) {
  struct Case {
    const char* status;
    bool desktop;
    bool computer;
    const char* requirements;
    bool available;
    bool can_request_consent;
  };
  const std::vector<Case> cases = {
      {"null", true, true, R"(["supported_platform"])", false, false},
      {R"({"supported":"yes","connected":1})", true, true, R"(["supported_platform"])", false, false},
      {R"({"supported":false})", false, false,
       R"(["supported_platform","computer_disabled_in_settings","task_permission_in_permission_chip"])", false, false},
      {R"({"supported":true})", true, true, R"(["os_screen_and_input_consent_on_first_use"])", false, true},
      {R"({"supported":true,"connected":true,"control_permitted":false})", true, true,
       R"(["os_accessibility_permission"])", true, true},
      {R"({"supported":true,"connected":true})", true, false, R"(["computer_disabled_in_settings"])", false, false},
      {R"({"supported":true,"connected":true})", false, true, R"(["task_permission_in_permission_chip"])", false,
       false},
      {R"({"supported":true,"connected":true,"control_permitted":true})", true, true, "[]", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.desktop ? " desktop" : "") + (c.computer ? " computer" : ""));
    protocol::Permissions grant;
    grant.desktop = c.desktop;
    store::Capabilities switches;
    switches.computer = c.computer;
    const auto context = computer_context(Readiness{}, json::parse(c.status).value(), grant, switches, false);
    EXPECT_EQ(requirements(context), c.requirements);
    EXPECT_EQ(context.at("desktop_available").as_bool(), c.available);
    EXPECT_EQ(context.at("desktop_can_request_consent").as_bool(), c.can_request_consent);
  }
}

TEST(DeviceContext, MembersInOrderWithCopiedStatusAndReadiness) {
  Readiness browser;
  browser.transport_connected = true;
  browser.tab_authorized = false;
  browser.tab_id = "t7";
  browser.session_generation = 3;
  browser.revision = 9;
  protocol::Permissions grant;
  grant.desktop = true;
  grant.revision = 4;
  store::Capabilities switches;
  switches.browser = false;
  const auto status = json::parse(R"({"supported":true,"connected":true,"scope":"display","session_generation":"g1"})");
  const auto context = computer_context(browser, status.value(), grant, switches, true);
  EXPECT_EQ(json::to_string(context),
            R"({"browser_readiness":{"transport_connected":true,"tab_authorized":false,"tab_id":"t7",)"
            R"("session_generation":3,"revision":9},"browser_connection_live_check":"on_use","browser_enabled":false,)"
            R"("computer_enabled":true,"model_supports_vision":true,"desktop_visual_observation":true,)"
            R"("desktop_semantic_observation":true,"desktop_scope":"display","desktop_session_generation":"g1",)"
            R"("grant_revision":4,"desktop_connected":true,"desktop_supported":true,"desktop_task_allowed":true,)"
            R"("desktop_control_permitted":true,"desktop_available":true,"desktop_can_request_consent":true,)"
            R"("desktop_requirements":[]})");
  EXPECT_EQ(json::to_string(Readiness{}.to_value()),
            R"({"transport_connected":false,"tab_authorized":null,"tab_id":null,"session_generation":0,"revision":0})");
}

}  // namespace
}  // namespace kovra::runtime::run_host::device_context
