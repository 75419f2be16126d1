// The desktop's policy table and approval request.

#include "kovra/runtime/run_host/desktop_approval.hpp"

#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::runtime::run_host {

namespace ts = tools_common::surface;
using agent_core::ports::PolicyDecision;
using protocol::PermissionMode;

PolicyDecision desktop_decision(const protocol::Permissions& grant, bool observation) {
  const auto denied = PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
  if (!grant.desktop) return denied;
  if (observation) return PolicyDecision::allowed();
  switch (grant.mode) {
    case PermissionMode::scoped:
    case PermissionMode::full_access: return PolicyDecision::allowed();
    case PermissionMode::supervised: return PolicyDecision::approval_required();
    case PermissionMode::read_only: break;
  }
  return denied;
}

bool desktop_scope_needed(const protocol::Permissions& grant) {
  return grant.desktop && grant.mode == PermissionMode::supervised;
}

json::Object desktop_request(const ts::Batch* batch, const std::vector<std::string>& labels) {
  json::Object out;
  out["driver"] = "desktop";
  out["kind"] = batch != nullptr ? "sequence" : "observe";
  out["target_label"] = kDesktopTarget;
  if (batch == nullptr) {
    out["value"] = "";
    return out;
  }
  json::Array actions;
  for (const auto& step : batch->steps) actions.push_back(ts::encode_step(step));
  json::Array shown;
  for (const auto& label : labels) shown.emplace_back(label);
  json::Array groups;
  for (const auto group : ts::groups(*batch)) {
    groups.emplace_back(ts::kApprovalGroupNames[static_cast<std::size_t>(group)]);
  }
  out["value"] = readable_text(json::Value(json::Object{{"steps", actions}}));
  out["actions"] = std::move(actions);
  out["step_labels"] = std::move(shown);
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace kovra::runtime::run_host
