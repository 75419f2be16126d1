// The browser verdict of a batch and the question it puts to the person.

#include "kovra/runtime/run_host/browser_approval.hpp"

#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/tools_browser/step_sites.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace ts = tools_common::surface;
namespace bs = tools_browser::surface;
using tools_common::permissions::GrantDecision;

constexpr std::string_view kBrowserTarget = "Trình duyệt đã chọn";

json::Array step_values(const ts::Batch& batch) {
  json::Array out;
  for (const auto& step : batch.steps) out.push_back(ts::encode_step(step));
  return out;
}

}  // namespace

// Action i is judged together with site i, and the strictest answer wins: Allow, Review, Allow
// gives ask, while Review, Deny gives deny. Without a step to judge, the verdict stays allow.
BrowserVerdict browser_verdict(const protocol::Permissions& grant, const ts::Batch& batch, const json::Value* page) {
  const auto actions = bs::action_names(batch.steps);
  const auto sites = bs::step_sites(page, batch.steps);
  BrowserVerdict verdict = BrowserVerdict::allow;
  // Each index reads both lists, so the loop ends with the shorter one.
  for (std::size_t i = 0; i < actions.size() && i < sites.size(); ++i) {
    // A step whose site cannot be told is judged on no address, which a scoped grant never names.
    const std::string address = sites[i] ? sites[i]->target.id : std::string();
    switch (grant.browser(actions[i], address)) {
      case GrantDecision::Deny: return BrowserVerdict::deny;
      // This break leaves only the switch: the loop goes on, because a later step may still be
      // denied. A later Allow does not lower the verdict back from ask.
      case GrantDecision::Review: verdict = BrowserVerdict::ask; break;
      case GrantDecision::Allow: break;
    }
  }
  return verdict;
}

// A deny leaves the switch for the final return, and so would a value outside the enum, so only
// the two named verdicts can lead to anything but a refusal.
agent_core::ports::PolicyDecision browser_decision(BrowserVerdict verdict) {
  using agent_core::ports::PolicyDecision;
  switch (verdict) {
    case BrowserVerdict::allow: return PolicyDecision::allowed();
    case BrowserVerdict::ask: return PolicyDecision::approval_required();
    case BrowserVerdict::deny: break;
  }
  return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
}

json::Object browser_request(const ts::Batch& batch, const json::Value* page) {
  json::Object out;
  out["driver"] = "browser";
  out["kind"] = "sequence";
  out["target_label"] = kBrowserTarget;
  // Without a stored page the address is an explicit null, so the key is present in every request.
  out["source_url"] = page != nullptr ? bs::member_or_null(*page, "url") : json::Value(nullptr);
  json::Array actions = step_values(batch);
  json::Array labels;
  for (auto& label : bs::labels(batch, page)) labels.emplace_back(std::move(label));
  json::Array groups;
  for (const auto group : ts::groups(batch))
    groups.emplace_back(ts::kApprovalGroupNames[static_cast<std::size_t>(group)]);
  // The steps are copied into the readable text here and moved into "actions" on the next line.
  // The order matters: after the move the array no longer holds the steps.
  out["value"] = readable_text(json::Value(json::Object{{"steps", actions}}));
  out["actions"] = std::move(actions);
  out["step_labels"] = std::move(labels);
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace kovra::runtime::run_host
