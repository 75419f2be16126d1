// The agent's Studio tool calls.

#include "kovra/runtime/run_host/studio_tool.hpp"

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/agent_calls.hpp"
#include "kovra/runtime/studios/agent_tools.hpp"
#include "kovra/runtime/studios/set_settings.hpp"
#include "kovra/studio_settings/setting_values.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::PolicyDecision;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
using Studios = std::shared_ptr<studios::StudioService>;

// The refusal the model reads: the code, and the text (the code, or the code with its cause).
json::Value failure(const Error& error) {
  return json::Object{{"status", "failed"}, {"executed", false}, {"code", error.code}, {"error", error.message}};
}

ToolResult denied() {
  return agent_core::engine::rejected_result(agent_core::engine::kToolDenied, text::kTaskPermissionDenied);
}

Result<ToolResult> answer(const tools::ToolSpec& spec, json::Value value) {
  return tool_result_from_value(spec.outcome(std::move(value)));
}

// Nothing when the run still acts under the grant the call was planned under; else the refusal the
// model reads, with nothing done.
Task<Result<std::optional<ToolResult>>> grant_in_force(Services services, const agent_types::Invocation& call) {
  using Out = std::optional<ToolResult>;
  auto recheck = [run_id = call.run_id, revision = call.grant_revision](store::Store::Locked& store) {
    return store::dispatch_authority::recheck_in_transaction(store, run_id, static_cast<std::uint32_t>(revision));
  };
  auto checked = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(recheck));
  if (checked) co_return Out();
  if (auto refused = review_refusal(checked.error())) co_return Out(std::move(*refused));
  co_return std::move(checked).error();
}

Task<Result<ToolResult>> data_call(std::shared_ptr<const tools::ToolSpec> spec, Services services, Studios studios,
                                   std::shared_ptr<const protocol::Permissions> grant, agent_types::Invocation call) {
  auto current = co_await grant_in_force(services, call);
  if (!current) co_return std::move(current).error();
  if (*current) co_return std::move(**current);
  auto answered =
      co_await studios::run_data_call(std::move(studios), services, grant->mcp_tools, call.run_id, spec->name,
                                      call.arguments);
  if (!answered) co_return std::move(answered).error();
  if (!answered->refusal) co_return answer(*spec, std::move(answered->value));
  // A store of a Studio the grant does not reach is refused as the grant refuses anything else,
  // its own code saying why.
  if (answered->refusal->code == studios::kStoreNotGranted) {
    co_return agent_core::invocation::RejectedBeforeDispatch{std::string(studios::kStoreNotGranted),
                                                             std::string(text::kTaskPermissionDenied), nullptr}
        .result();
  }
  co_return answer(*spec, failure(*answered->refusal));
}

json::Object settings_request(const studios::SettingsCall& change, std::uint64_t grant_revision) {
  json::Object out;
  out["effect"] = "write";
  out["driver"] = "mcp";
  out["kind"] = "call";
  out["observation_id"] = studios::kSettingsTool;
  out["target"] = studios::kSettingsTool;
  out["target_label"] = change.name;
  out["connection_name"] = change.name;
  out["grant_revision"] = grant_revision;
  out["fields"] = change.fields;
  out["arguments"] = change.values;
  out["value"] = readable_text(json::Value(change.values));
  return out;
}

PolicyDecision settings_decision(const studios::SettingsCall& change, const protocol::Permissions& grant) {
  if (!change.granted) return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
  switch (grant.mode) {
    case protocol::PermissionMode::read_only: return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
    case protocol::PermissionMode::supervised: return PolicyDecision::approval_required();
    case protocol::PermissionMode::scoped:
    case protocol::PermissionMode::full_access: return PolicyDecision::allowed();
  }
  return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
}

// Refusals of the change itself reach the model; a failure of the state database fails the call.
bool is_refusal(const Error& error) {
  return error.code == studios::kSettingsInvalid || error.code == studios::kNotInstalled ||
         error.code == studios::kSurfaceModeUnavailable;
}

// The change itself, once the call is journaled as executing.
Task<Result<ToolResult>> save_settings(std::shared_ptr<const tools::ToolSpec> spec, Services services,
                                       studios::SettingsCall change) {
  auto saved = co_await studios::set_settings(services::store_jobs(*services), change.install_id,
                                              std::move(change.values), std::nullopt, "agent");
  if (!saved) {
    // Another change may have come first and made these values refused.
    if (saved.error().code == kovra::studio_settings::kValueErrorCode) {
      co_return answer(*spec, failure(studios::settings_invalid(saved.error())));
    }
    if (is_refusal(saved.error())) co_return answer(*spec, failure(saved.error()));
    co_return std::move(saved).error();
  }
  co_return answer(*spec, std::move(*saved));
}

Task<Result<ToolResult>> settings_call(std::shared_ptr<const tools::ToolSpec> spec, Services services, Studios studios,
                                       std::shared_ptr<const protocol::Permissions> grant,
                                       agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  auto current = co_await grant_in_force(services, call);
  if (!current) co_return std::move(current).error();
  if (*current) co_return std::move(**current);
  auto checked =
      co_await studios::prepare_settings_call(std::move(studios), services, grant->mcp_tools, call.arguments);
  if (!checked) {
    if (is_refusal(checked.error())) co_return answer(*spec, failure(checked.error()));
    co_return std::move(checked).error();
  }
  const auto decision = settings_decision(*checked, *grant);
  if (decision.kind == PolicyDecision::Kind::denied) co_return denied();
  CallReview review{decision, json::Value(settings_request(*checked, call.grant_revision)), false};
  auto reviewed = co_await review_call(services, call, std::move(review), context);
  if (!reviewed) co_return std::move(reviewed).error();
  if (*reviewed) co_return std::move(**reviewed);

  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  CallHooks hooks;
  hooks.effect = spec->effect;
  hooks.refused = review_refusal;
  hooks.act = [spec, services, change = std::move(*checked)]() mutable {
    return save_settings(spec, services, std::move(change));
  };
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), context.gate);
}

}  // namespace

StudioTool::StudioTool(tools::ToolSpec spec, Services services, Studios studios, protocol::Permissions grant)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      services_(std::move(services)),
      studios_(std::move(studios)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

agent_types::ToolDefinition StudioTool::definition() const {
  auto definition = spec_->definition();
  definition.schema =
      json::Object{{"type", "object"}, {"properties", json::Object{{"sql", json::Object{{"maxLength", 4000}}}}}};
  return definition;
}

Task<Result<ToolResult>> StudioTool::execute(agent_types::Invocation invocation,
                                             agent_core::ports::ExecuteContext context) {
  if (spec_->name == studios::kSettingsTool) {
    return settings_call(spec_, services_, studios_, grant_, std::move(invocation), std::move(context));
  }
  return data_call(spec_, services_, studios_, grant_, std::move(invocation));
}

Task<bool> StudioTool::has_run_cleanup(std::string) { co_return false; }

}  // namespace kovra::runtime::run_host
