#pragma once
// What the task grant makes of a desktop call, and what a desktop batch shows the person. Looking
// at the shared screen needs only the grant's desktop switch; acting on it also needs a mode that
// changes things, and a supervised task asks the person first.

#include <string>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::runtime::run_host {

inline constexpr std::string_view kDesktopTarget = "Màn hình đã cấp quyền";

// Allow, ask or deny ("Task permission denied") for an observation or an action batch.
agent_core::ports::PolicyDecision desktop_decision(const protocol::Permissions& grant, bool observation);

// Whether the batch's approval scope is worked out before it runs: only a supervised task that
// shares the desktop asks, so only there can remembered approvals spare the question.
bool desktop_scope_needed(const protocol::Permissions& grant);

// The approval request of an observation (null `batch`) or of a batch with its step labels,
// without `needs` and `rememberable`.
json::Object desktop_request(const tools_common::surface::Batch* batch, const std::vector<std::string>& labels);

}  // namespace kovra::runtime::run_host
