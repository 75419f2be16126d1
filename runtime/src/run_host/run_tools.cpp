// The run's capability set while only the files back end is hosted: the catalogue's files specs
// under the run's grant, their tool objects, and the policy that judges each call by its tool's
// effect and the grant's mode.

#include "kovra/runtime/run_host/run_tools.hpp"

#include "kovra/agent_core/failure.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/package_set.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::PolicyDecision;

// Decides which files tools a run gets and whether each call may go ahead. available_specs lists
// the files specs for a grant, a ToolTable keeps such specs by name, and tool_object turns one
// into a callable tool. RuntimePolicy looks a tool up in its table and judges it by the
// permissions in the grant passed with the call, so a table must be filled before its tools can be
// authorised.
tools::registry::Mode tool_mode(protocol::PermissionMode mode) {
  switch (mode) {
    case protocol::PermissionMode::read_only: return tools::registry::Mode::read_only;
    case protocol::PermissionMode::supervised: return tools::registry::Mode::supervised;
    case protocol::PermissionMode::scoped: return tools::registry::Mode::scoped;
    case protocol::PermissionMode::full_access: return tools::registry::Mode::full_access;
  }
  // A value outside the enumerators falls back to the narrowest mode.
  return tools::registry::Mode::read_only;
}

PolicyDecision denied() { return PolicyDecision::denied(std::string(tools::text::kTaskPermissionDenied)); }

// Judges a call whose effect is not a read. read_only, and any value outside the enumerators, ends
// in the denial below, so a mode has to be named here to permit changes.
PolicyDecision change_decision(protocol::PermissionMode mode) {
  switch (mode) {
    case protocol::PermissionMode::scoped:
    case protocol::PermissionMode::full_access: return PolicyDecision::allowed();
    case protocol::PermissionMode::supervised: return PolicyDecision::approval_required();
    case protocol::PermissionMode::read_only: break;
  }
  return denied();
}

}  // namespace

// Builds the new table before taking the lock, so find waits only for the swap and sees either the
// old table or the new one, not a mixture. If two specs share a name, emplace keeps the first.
void ToolTable::replace(const std::vector<tools::ToolSpec>& fresh) {
  std::map<std::string, tools::ToolSpec> table;
  for (const auto& spec : fresh) table.emplace(spec.name, spec);
  std::lock_guard guard(lock);
  specs = std::move(table);
}

// Returns a copy, because a later replace would invalidate a reference into the table.
std::optional<tools::ToolSpec> ToolTable::find(const std::string& name) {
  std::lock_guard guard(lock);
  const auto it = specs.find(name);
  if (it == specs.end()) return std::nullopt;
  return it->second;
}

Result<protocol::Permissions> read_permissions(const json::Value& scope) {
  return json::read_value<protocol::Permissions>(scope);
}

tools::Permissions tool_permissions(const protocol::Permissions& grant) {
  tools::Permissions out;
  out.mode = tool_mode(grant.mode);
  out.desktop = grant.desktop;
  out.workspace = grant.workspace;
  out.working_directory = grant.working_directory;
  out.shell_disabled = grant.shell == protocol::ShellAccess::disabled;
  return out;
}

Result<std::vector<tools::ToolSpec>> available_specs(const protocol::Permissions& grant,
                                                     const agent_types::settings::Settings& settings) {
  std::vector<tools::ToolSpec> out;
  // No tool support or no workspace is a normal case: the caller gets an empty list, not an error.
  if (!settings.supports_tools || !grant.workspace) return out;
  tools::registry::Grant asked;
  asked.mode = tool_mode(grant.mode);
  // The check above has already made sure that the grant has a workspace.
  asked.workspace = true;
  // Only the files specs are kept; the other surfaces are named so the catalogue can list them.
  tools::registry::Surfaces surfaces;
  surfaces.conversation_search.id = "conversation_search";
  surfaces.conversation_read.id = "conversation_read";
  // The false and the empty list ask for no computer tools and no application tools.
  KOVRA_TRY(auto all, tools::registry::tools(asked, false, {}, surfaces));
  for (auto& spec : all) {
    if (spec.family == tools::ToolFamily::Files) out.push_back(std::move(spec));
  }
  return out;
}

// Each call makes its own FilesPackage around the shared workspace. The result is null for a spec
// of another family, so callers with mixed specs must check it.
std::shared_ptr<agent_core::ports::Tool> tool_object(tools::ToolSpec spec,
                                                     std::shared_ptr<const tools_files::Workspace> workspace,
                                                     bool full_access, async::Executor blocking) {
  if (spec.family != tools::ToolFamily::Files) return nullptr;
  auto package = std::make_shared<tools::FilesPackage>();
  package->workspace = std::move(workspace);
  package->full_access = full_access;
  package->blocking = std::move(blocking);
  return std::make_shared<tools::FilesTool>(std::move(spec), std::move(package));
}

// Separates errors from verdicts: an unknown tool, invalid arguments or unreadable permissions
// return an error, while a refusal is a successful result that holds a denied decision.
Result<PolicyDecision> RuntimePolicy::decide(const agent_types::ToolDefinition& definition,
                                             const json::Value& arguments, const agent_types::Grant& grant) const {
  const auto spec = table_->find(definition.id);
  if (!spec) return agent_core::failure::plain("tool_not_registered", std::string(tools::text::kToolNotRegistered));
  if (auto invalid = spec->validate(arguments)) return std::move(*invalid);
  KOVRA_TRY(const auto permissions, read_permissions(grant.scope));
  // This comes before the effect check, so without a workspace even a read is denied.
  if (spec->family != tools::ToolFamily::Files || !permissions.workspace) return denied();
  // Reads pass in every mode. A write under supervised goes on to change_decision and needs
  // approval; under scoped it is allowed.
  if (spec->effect == agent_types::Effect::read) return PolicyDecision::allowed();
  return change_decision(permissions.mode);
}

// Judges a concrete call with its real arguments, so a call that does not fit the tool's schema
// fails here, before it runs.
async::Task<Result<PolicyDecision>> RuntimePolicy::authorize_invocation(agent_types::Grant grant,
                                                                         agent_types::Invocation invocation) {
  co_return decide(invocation.tool, invocation.arguments, grant);
}

async::Task<Result<PolicyDecision>> RuntimePolicy::authorize(agent_types::ToolDefinition definition,
                                                              agent_types::Grant grant) {
  co_return decide(definition, json::Value(json::Object()), grant);
}

}  // namespace kovra::runtime::run_host
