// The device description of a run's recovery context.

#include "kovra/runtime/run_host/device_context.hpp"

#include <string_view>

namespace kovra::runtime::run_host::device_context {
namespace {

bool flag(const json::Value& status, std::string_view key, bool fallback) {
  const auto* object = status.if_object();
  if (!object) return fallback;
  const auto* found = object->if_contains(key);
  return found && found->is_bool() ? found->get_bool() : fallback;
}

json::Value copied(const json::Value& status, std::string_view key) {
  const auto* object = status.if_object();
  if (!object) return json::Value();
  const auto* found = object->if_contains(key);
  return found ? *found : json::Value();
}

}  // namespace

json::Object computer_context(const Readiness& browser, const json::Value& status, const protocol::Permissions& grant,
                              const store::Capabilities& switches, bool supports_vision) {
  const bool connected = flag(status, "connected", false);
  const bool supported = flag(status, "supported", false);
  const bool control_permitted = flag(status, "control_permitted", true);
  const bool task_allowed = grant.desktop;
  const bool enabled = switches.computer;

  json::Array requirements;
  if (!supported) requirements.emplace_back("supported_platform");
  if (!enabled) requirements.emplace_back("computer_disabled_in_settings");
  if (!task_allowed) requirements.emplace_back("task_permission_in_permission_chip");
  if (supported && !connected) requirements.emplace_back("os_screen_and_input_consent_on_first_use");
  if (supported && !control_permitted) requirements.emplace_back("os_accessibility_permission");

  json::Object out;
  out["browser_readiness"] = browser.to_value();
  out["browser_connection_live_check"] = "on_use";
  out["browser_enabled"] = switches.browser;
  out["computer_enabled"] = enabled;
  out["model_supports_vision"] = supports_vision;
  out["desktop_visual_observation"] = supports_vision;
  out["desktop_semantic_observation"] = supported;
  out["desktop_scope"] = copied(status, "scope");
  out["desktop_session_generation"] = copied(status, "session_generation");
  out["grant_revision"] = grant.revision;
  out["desktop_connected"] = connected;
  out["desktop_supported"] = supported;
  out["desktop_task_allowed"] = task_allowed;
  out["desktop_control_permitted"] = control_permitted;
  out["desktop_available"] = supported && connected && task_allowed && enabled;
  out["desktop_can_request_consent"] = supported && task_allowed && enabled;
  out["desktop_requirements"] = std::move(requirements);
  return out;
}

}  // namespace kovra::runtime::run_host::device_context
