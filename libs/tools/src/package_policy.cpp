// The package set as the run's policy: which calls of the run may be dispatched, must be approved
// first, or are refused, under the narrower of the package's grant and the task's.

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/capabilities.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools {

using agent_core::ports::PolicyDecision;
using agent_core::ports::Task;
using registry::Mode;

namespace {

// A run is offered a tool in the form its model can use (with or without images); the set holds
// the full form, so either adapted form of it is the same contract.
bool offered_form(const ToolSpec& spec, const agent_types::ToolDefinition& definition) {
  const auto offered = definition.to_value();
  if (tools_files::equal_by_value(spec.definition().to_value(), offered)) return true;
  for (bool vision : {true, false}) {
    std::vector<ToolSpec> one{spec};
    registry::adapt_capabilities(one, vision);
    if (tools_files::equal_by_value(one.front().definition().to_value(), offered)) return true;
  }
  return false;
}

PolicyDecision denied() { return PolicyDecision::denied(std::string(text::kTaskPermissionDenied)); }

// Changing calls: dispatched in the two widest modes, asked about when supervised.
PolicyDecision mode_check(Mode mode) {
  switch (mode) {
    case Mode::scoped:
    case Mode::full_access: return PolicyDecision::allowed();
    case Mode::supervised: return PolicyDecision::approval_required();
    case Mode::read_only: break;
  }
  return denied();
}

// A server's tool: the set holds only the tools the grant names. What it reads is allowed; what it
// changes, or may change, follows the mode.
PolicyDecision mcp_check(agent_types::Effect effect, Mode mode) {
  if (effect == agent_types::Effect::read) return PolicyDecision::allowed();
  switch (mode) {
    case Mode::full_access: return PolicyDecision::allowed();
    case Mode::scoped:
      return effect == agent_types::Effect::write ? PolicyDecision::allowed() : PolicyDecision::approval_required();
    case Mode::supervised: return PolicyDecision::approval_required();
    case Mode::read_only: break;
  }
  return denied();
}

bool grants_tool(const agent_types::Grant& grant, std::string_view id) {
  const json::Value* tools = grant.scope.is_object() ? grant.scope.get_object().if_contains("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return false;
  for (const auto& t : tools->get_array()) {
    if (t.is_string() && t.get_string() == id) return true;
  }
  return false;
}

PolicyDecision by_family(const ToolSpec& spec, const Permissions& effective) {
  const bool reads = spec.effect == agent_types::Effect::read;
  switch (spec.family) {
    case ToolFamily::BrowserObserve: return PolicyDecision::allowed();
    case ToolFamily::DesktopObserve: return effective.desktop ? PolicyDecision::allowed() : denied();
    case ToolFamily::DesktopAction: return effective.desktop ? mode_check(effective.mode) : denied();
    case ToolFamily::Files:
      if (effective.workspace) return reads ? PolicyDecision::allowed() : mode_check(effective.mode);
      return reads && !effective.attachments.empty() ? PolicyDecision::allowed() : denied();
    case ToolFamily::Process:
      if (effective.shell_disabled) return denied();
      return reads ? PolicyDecision::allowed() : mode_check(effective.mode);
    case ToolFamily::Mcp: return mcp_check(spec.effect, effective.mode);
    // Steps in the person's browser change what their sites hold: they follow the mode.
    case ToolFamily::BrowserAction: return mode_check(effective.mode);
    case ToolFamily::Interaction:
    case ToolFamily::Conversation:
    case ToolFamily::Skills:
    case ToolFamily::Publish:
    case ToolFamily::Studio: break;
  }
  return denied();
}

}  // namespace

std::optional<Mode> mode_from_word(std::string_view word) {
  if (word == "read_only") return Mode::read_only;
  if (word == "supervised") return Mode::supervised;
  if (word == "scoped") return Mode::scoped;
  if (word == "full_access") return Mode::full_access;
  return std::nullopt;
}

Result<Permissions> PackageSet::effective(const agent_types::Grant& grant) const {
  if (closed()) return Error::coded("package_closed", text::kToolPackageClosed);
  Permissions out = permissions_;
  const json::Value* mode = grant.scope.is_object() ? grant.scope.get_object().if_contains("mode") : nullptr;
  const auto asked = mode != nullptr && mode->is_string() ? mode_from_word(mode->get_string()) : std::nullopt;
  if (!asked) return Error::coded("unsupported_task_mode", text::kUnsupportedTaskMode);
  out.mode = std::min(out.mode, *asked);
  return out;
}

Result<PolicyDecision> PackageSet::decide(const agent_types::ToolDefinition& definition, const json::Value& arguments,
                                          const agent_types::Grant& grant) const {
  const ToolSpec* spec = nullptr;
  for (const auto& s : specs_) {
    if (s.name == definition.id) {
      spec = &s;
      break;
    }
  }
  if (spec == nullptr) return Error::coded("tool_not_registered", text::kToolNotRegistered);
  if (auto invalid = spec->validate(arguments)) return std::move(*invalid);
  if (!offered_form(*spec, definition)) {
    return Error::coded("tool_contract_changed", text::kToolContractChanged);
  }
  if (!grants_tool(grant, definition.id)) return Error::coded("tool_outside_grant", text::kToolOutsideGrant);
  KOVRA_TRY(Permissions effective_permissions, effective(grant));
  return by_family(*spec, effective_permissions);
}

Task<Result<PolicyDecision>> PackageSet::authorize(agent_types::ToolDefinition definition, json::Value arguments,
                                                   agent_types::Grant grant) {
  co_return decide(definition, arguments, grant);
}

Task<Result<PolicyDecision>> PackageSet::authorize(agent_types::ToolDefinition definition, agent_types::Grant grant) {
  co_return decide(definition, json::Value(json::Object()), grant);
}

Task<Result<PolicyDecision>> PackageSet::authorize_invocation(agent_types::Grant grant,
                                                              agent_types::Invocation invocation) {
  co_return decide(invocation.tool, invocation.arguments, grant);
}

json::Value PackageSet::describe(const agent_types::Grant& grant) const { return grant.without_scope({"tools"}); }

}  // namespace kovra::tools
