// The run's task policy: authorization of calls, narrowing of child grants and write scopes.

#include "kovra/runtime/run_host/task_policy.hpp"

#include <algorithm>

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::engine::agent_refusal;
using agent_core::ports::PolicyDecision;
using protocol::PermissionMode;

PolicyDecision denial() { return PolicyDecision::denied(std::string(text::kTaskPermissionDenied)); }

// What the task's mode makes of a call that may change something.
PolicyDecision by_mode(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::scoped:
    case PermissionMode::full_access: return PolicyDecision::allowed();
    case PermissionMode::supervised: return PolicyDecision::approval_required();
    case PermissionMode::read_only: break;
  }
  return denial();
}

bool listed(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool engine_tool(std::string_view name) {
  return name == "conversation_search" || name == "conversation_read" || name.starts_with("skill_");
}

// ---- narrowing

std::optional<std::vector<std::string>> texts_of(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

bool* switch_of(protocol::Permissions& grant, std::string_view name) {
  if (name == "desktop") return &grant.desktop;
  if (name == "network") return &grant.network;
  if (name == "keep_preview") return &grant.keep_preview;
  if (name == "temporary_input_source") return &grant.temporary_input_source;
  return nullptr;
}

// Applies one requested member to `copy`; the refusal when it cannot narrow.
Result<void> narrow_member(const protocol::Permissions& parent, protocol::Permissions& copy, std::string_view name,
                           const json::Value& value) {
  const std::string member(name);
  if (name == "mode") {
    auto mode = json::read_value<PermissionMode>(value);
    if (!mode) return agent_refusal(text::kScopeInvalid, "mode is not a permission mode");
    if (*mode > parent.mode) {
      return agent_refusal(text::kScopeInvalid, "mode " + json::to_string(value) + " is wider than this task's");
    }
    copy.mode = *mode;
    return ok();
  }
  if (name == "shell") {
    auto shell = json::read_value<protocol::ShellAccess>(value);
    if (!shell) return agent_refusal(text::kScopeInvalid, "shell is not a shell mode");
    if (*shell > parent.shell) {
      return agent_refusal(text::kScopeInvalid, "shell " + json::to_string(value) + " is wider than this task's");
    }
    copy.shell = *shell;
    return ok();
  }
  if (name == "origins" || name == "mcp_tools" || name == "attachments") {
    auto asked = texts_of(value);
    if (!asked) return agent_refusal(text::kScopeInvalid, member + " must be a list of strings");
    if (name == "origins") {
      for (const auto& origin : *asked) {
        if (!listed(parent.origins, origin)) {
          return agent_refusal(text::kScopeInvalid, "the site " + origin + " is not granted to this task");
        }
      }
      copy.origins = std::move(*asked);
      return ok();
    }
    if (name == "mcp_tools") {
      for (const auto& tool : *asked) {
        if (!listed(parent.mcp_tools, tool)) {
          return agent_refusal(text::kScopeInvalid, "the application tool " + tool + " is not granted to this task");
        }
      }
      copy.mcp_tools = std::move(*asked);
      return ok();
    }
    for (const auto& path : *asked) {
      const bool attached = std::any_of(parent.attachments.begin(), parent.attachments.end(),
                                        [&path](const protocol::Attachment& a) { return a.path == path; });
      if (!attached) return agent_refusal(text::kScopeInvalid, path + " is not attached to this task");
    }
    copy.attachments.clear();
    for (const auto& attachment : parent.attachments) {
      if (listed(*asked, attachment.path)) copy.attachments.push_back(attachment);
    }
    return ok();
  }
  if (bool* flag = switch_of(copy, name)) {
    if (!value.is_bool()) return agent_refusal(text::kScopeInvalid, member + " must be true or false");
    if (value.get_bool() && !*switch_of(const_cast<protocol::Permissions&>(parent), name)) {
      return agent_refusal(text::kScopeInvalid, member + " is not granted to this task");
    }
    *flag = value.get_bool();
    return ok();
  }
  return agent_refusal(text::kScopeInvalid,
                       member +
                           " cannot be narrowed; use mode, mcp_tools, origins, attachments, desktop, network, shell or "
                           "keep_preview");
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// ---- the policy's reads

agent_core::ports::Task<Result<void>> web_search_switch(std::shared_ptr<services::RuntimeServices> services) {
  auto read_switch = [](store::Store::Locked& store) -> Result<bool> { return store.state().capabilities.web_search; };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(read_switch));
  auto allowed = co_await std::move(reading);
  if (!allowed) co_return std::move(allowed).error();
  if (*allowed) co_return ok();
  co_return Error::coded(agent_core::ports::kWebSearchNotGranted);
}

// The device surfaces, the person's application tools and publishing are judged by the tools
// themselves, with the call's own arguments in hand; the policy rules only on the runtime's files
// and processes.
agent_core::ports::Task<Result<PolicyDecision>> decide_call(std::shared_ptr<ToolSpecCache> specs,
                                                            agent_types::ToolDefinition definition,
                                                            agent_types::Grant grant) {
  if (engine_tool(definition.id)) co_return PolicyDecision::allowed();
  const auto spec = specs->find(definition.id);
  if (!spec) co_return denial();
  if (spec->family != tools::ToolFamily::Files && spec->family != tools::ToolFamily::Process) {
    co_return PolicyDecision::allowed();
  }
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  co_return decide_local(*spec, *permissions);
}

}  // namespace

std::optional<tools::ToolSpec> ToolSpecCache::find(std::string_view name) {
  std::lock_guard held(lock);
  const auto it = specs.find(name);
  if (it == specs.end()) return std::nullopt;
  return it->second;
}

void ToolSpecCache::keep(const tools::ToolSpec& spec) {
  std::lock_guard held(lock);
  specs.emplace(spec.name, spec);
}

PolicyDecision decide_local(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  const bool reads = spec.effect == agent_types::Effect::read;
  switch (spec.family) {
    case tools::ToolFamily::Files:
      if (grant.workspace) return reads ? PolicyDecision::allowed() : by_mode(grant.mode);
      return reads && !grant.attachments.empty() ? PolicyDecision::allowed() : denial();
    case tools::ToolFamily::Process:
      if (grant.shell == protocol::ShellAccess::disabled) return denial();
      return reads ? PolicyDecision::allowed() : by_mode(grant.mode);
    default: return PolicyDecision::allowed();
  }
}

Result<agent_types::Grant> narrow(const agent_types::Grant& parent, const json::Value& scope) {
  KOVRA_TRY(const auto permissions, read_permissions(parent.scope));
  auto copy = permissions;
  if (!scope.is_null()) {
    if (!scope.is_object()) {
      return agent_refusal(text::kScopeInvalid, "scope must be an object of permissions to narrow");
    }
    for (const auto& member : scope.get_object()) {
      KOVRA_TRY_VOID(narrow_member(permissions, copy, member.key(), member.value()));
    }
  }
  agent_types::Grant out;
  out.revision = parent.revision;
  out.principal = parent.principal;
  out.scope = json::to_json_value(copy);
  return out;
}

Result<std::vector<std::string>> write_scope(const agent_types::Grant& grant) {
  KOVRA_TRY(const auto permissions, read_permissions(grant.scope));
  std::vector<std::string> out;
  if (permissions.mode != PermissionMode::read_only) {
    if (permissions.workspace) out.push_back(without_trailing_slashes(*permissions.workspace));
    if (permissions.working_directory) out.push_back(without_trailing_slashes(*permissions.working_directory));
    for (const auto& attachment : permissions.attachments) out.push_back(without_trailing_slashes(attachment.path));
  }
  for (const auto& tool : permissions.mcp_tools) out.push_back("mcp:" + tool);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

agent_core::ports::Task<Result<void>> RuntimePolicy::check_web_search() {
  return web_search_switch(services_);
}

agent_core::ports::Task<Result<PolicyDecision>> RuntimePolicy::authorize_invocation(
    agent_types::Grant grant, agent_types::Invocation invocation) {
  return decide_call(specs_, std::move(invocation.tool), std::move(grant));
}

agent_core::ports::Task<Result<PolicyDecision>> RuntimePolicy::authorize(agent_types::ToolDefinition definition,
                                                                         agent_types::Grant grant) {
  return decide_call(specs_, std::move(definition), std::move(grant));
}

json::Value RuntimePolicy::describe(const agent_types::Grant& grant) const {
  return grant.without_scope({"mcp_tools"});
}

agent_core::ports::Task<Result<agent_types::Grant>> RuntimePolicy::narrow_grant(agent_types::Grant grant,
                                                                                json::Value scope) {
  co_return narrow(grant, scope);
}

agent_core::ports::Task<Result<std::vector<std::string>>> RuntimePolicy::write_scope(agent_types::Grant grant) {
  co_return run_host::write_scope(grant);
}

}  // namespace kovra::runtime::run_host
