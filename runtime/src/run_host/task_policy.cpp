// The run's task policy: authorization of calls, narrowing of child grants and write scopes.

#include "kovra/runtime/run_host/task_policy.hpp"

#include <algorithm>

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/runtime/journal/journal_job.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/browser_approval.hpp"
#include "kovra/runtime/run_host/desktop_approval.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/services/task_approvals.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_parse.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::PolicyDecision;
using protocol::PermissionMode;

PolicyDecision denial() { return PolicyDecision::denied(std::string(text::kTaskPermissionDenied)); }

// What the task's mode makes of a call that may change something.
PolicyDecision by_mode(PermissionMode mode) {
  // There is no default case: read_only breaks out to the denial below, and so would a value
  // outside the enumerators, so an unknown mode never grants anything.
  switch (mode) {
    case PermissionMode::scoped:
    case PermissionMode::full_access: return PolicyDecision::allowed();
    case PermissionMode::supervised: return PolicyDecision::approval_required();
    case PermissionMode::read_only: break;
  }
  return denial();
}

// A device surface: looking needs the desktop switch for the screen, nothing for the browser;
// acting follows the mode, on the screen only with the desktop switch.
PolicyDecision surface_decision(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  switch (spec.family) {
    case tools::ToolFamily::BrowserObserve: return PolicyDecision::allowed();
    case tools::ToolFamily::BrowserAction: return by_mode(grant.mode);
    // The desktop switch is tested before the mode. With the switch off, even a full_access grant
    // is denied both looking and acting on the screen.
    case tools::ToolFamily::DesktopObserve: return grant.desktop ? PolicyDecision::allowed() : denial();
    case tools::ToolFamily::DesktopAction: return grant.desktop ? by_mode(grant.mode) : denial();
    default: return denial();
  }
}

bool listed(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// An application tool's call: only a tool the grant lists, never one the person keeps for
// themselves; reads pass, other effects by the mode (scoped lets known writes through).
PolicyDecision application_decision(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  if (spec.mcp) {
    const auto* annotations = spec.mcp->annotations.if_object();
    // The annotations may be missing or hold something other than an object or a string; each of
    // these cases counts as not reserved for the person.
    const auto* caller = annotations != nullptr ? annotations->if_contains("kovra.studio/caller") : nullptr;
    const bool user_only = caller != nullptr && caller->is_string() && caller->get_string() == "user";
    // Both conditions must hold: a server id starting with "studio-" and the caller "user". This
    // stands before the list check, so naming such a tool in the grant does not open it.
    if (spec.mcp->server_id.starts_with("studio-") && user_only) return denial();
  }
  if (!listed(grant.mcp_tools, spec.name)) return denial();
  // A read passes under every mode, read_only included, once the tool is listed.
  if (spec.effect == agent_types::Effect::read) return PolicyDecision::allowed();
  switch (grant.mode) {
    case PermissionMode::full_access: return PolicyDecision::allowed();
    case PermissionMode::read_only: return denial();
    case PermissionMode::supervised: return PolicyDecision::approval_required();
    case PermissionMode::scoped:
      // Under scoped, only an effect declared exactly as write goes through unasked; any other
      // effect that is not a read is put to the person.
      return spec.effect == agent_types::Effect::write ? PolicyDecision::allowed()
                                                       : PolicyDecision::approval_required();
  }
  return denial();
}

// These tools are recognised by name alone, and decide() lets them through before it looks for a
// spec. Any id beginning with "skill_" matches, so the prefix must stay reserved for them.
bool engine_tool(std::string_view name) {
  return name == "conversation_search" || name == "conversation_read" || name.starts_with("skill_");
}

// ---- narrowing

Error scope_refusal(std::string reason) {
  return agent_core::engine::agent_refusal({std::string(text::kScopeInvalid), std::move(reason)});
}

// One item that is not a string voids the whole list. An empty array gives an empty list, not
// nullopt, so a child may ask for none of a kind.
std::optional<std::vector<std::string>> texts_of(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value.get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

// Finds the field behind a switch's name, so one branch can serve all four and the parent and the
// copy are looked up alike. Null means the name is not a switch. The pointer is valid only as long
// as the grant it points into.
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
    if (!mode) return scope_refusal("mode is not a permission mode");
    // The comparison relies on the enumerators being declared from the narrowest mode to the
    // widest. Asking for the parent's own mode passes. The shell check below depends on its enum's
    // order in the same way.
    if (*mode > parent.mode) return scope_refusal("mode " + json::to_string(value) + " is wider than this task's");
    copy.mode = *mode;
    return ok();
  }
  if (name == "shell") {
    auto shell = json::read_value<protocol::ShellAccess>(value);
    if (!shell) return scope_refusal("shell is not a shell mode");
    if (*shell > parent.shell) return scope_refusal("shell " + json::to_string(value) + " is wider than this task's");
    copy.shell = *shell;
    return ok();
  }
  if (name == "origins" || name == "mcp_tools" || name == "attachments") {
    auto asked = texts_of(value);
    if (!asked) return scope_refusal(member + " must be a list of strings");
    if (name == "origins") {
      // Each requested site must match a granted one exactly. If the parent has A and B, asking
      // for B leaves only B, while asking for B and C is refused with C named, and the copy keeps
      // its old list.
      for (const auto& origin : *asked) {
        if (!listed(parent.origins, origin)) return scope_refusal("the site " + origin + " is not granted to this task");
      }
      copy.origins = std::move(*asked);
      return ok();
    }
    if (name == "mcp_tools") {
      for (const auto& tool : *asked) {
        if (!listed(parent.mcp_tools, tool)) {
          return scope_refusal("the application tool " + tool + " is not granted to this task");
        }
      }
      copy.mcp_tools = std::move(*asked);
      return ok();
    }
    for (const auto& path : *asked) {
      const bool attached = std::any_of(parent.attachments.begin(), parent.attachments.end(),
                                        [&path](const protocol::Attachment& a) { return a.path == path; });
      if (!attached) return scope_refusal(path + " is not attached to this task");
    }
    // The request carries only paths, so the records are taken from the parent, which keeps their
    // other fields as granted. They follow the parent's order, and a path named twice in the
    // request does not add the attachment twice.
    copy.attachments.clear();
    for (const auto& attachment : parent.attachments) {
      if (listed(*asked, attachment.path)) copy.attachments.push_back(attachment);
    }
    return ok();
  }
  if (bool* flag = switch_of(copy, name)) {
    if (!value.is_bool()) return scope_refusal(member + " must be true or false");
    // Turning a switch off is accepted whatever the parent has; turning it on needs the parent to
    // have it on. The cast only lets switch_of accept the const parent, which is read and not
    // written.
    if (value.get_bool() && !*switch_of(const_cast<protocol::Permissions&>(parent), name)) {
      return scope_refusal(member + " is not granted to this task");
    }
    *flag = value.get_bool();
    return ok();
  }
  // Members not handled above, such as the workspace, end here. They are refused rather than
  // ignored, so the requester learns that the narrowing did not happen.
  return scope_refusal(member +
                       " cannot be narrowed; use mode, mcp_tools, origins, attachments, desktop, network, shell or "
                       "keep_preview");
}

// A batch in the person's browser: each step on its own site; a batch that would ask passes when
// approvals the person asked to remember cover every step it needs approved.
agent_core::ports::Task<Result<PolicyDecision>> browser_decision(std::shared_ptr<services::RuntimeServices> services,
                                                                 protocol::Permissions grant, std::string run_id,
                                                                 std::string conversation_id, json::Value arguments,
                                                                 PolicyDecision by_surface) {
  auto batch = tools_common::surface::parse_batch_for(arguments, true);
  // A batch that does not read is refused when it is carried out; the surface's answer stands meanwhile.
  if (!batch || !services->browser) co_return by_surface;
  const auto page = services::browser::stored_page(*services->browser, conversation_id);
  const json::Value* shown = page ? &*page : nullptr;
  // Deny and allow are final. Only ask goes on to the remembered approvals, so a remembered
  // approval cannot lift a denial.
  switch (browser_verdict(grant, *batch, shown)) {
    case BrowserVerdict::deny: co_return denial();
    case BrowserVerdict::allow: co_return PolicyDecision::allowed();
    case BrowserVerdict::ask: break;
  }
  json::Object action;
  action["needs"] = needs_value(tools_browser::surface::needs(shown, *batch));
  auto read = [](store::Store::Locked& store) { return store::approvals::remembered(store); };
  // Two sources are weighed together: the remembered approvals read from the store by this job and
  // those held in task_approvals. A failed read returns its error instead of falling back to
  // asking.
  auto persistent = co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  if (!persistent) co_return std::move(persistent).error();
  if (services::remembered_covered(services->task_approvals, *persistent, run_id, json::Value(std::move(action)))) {
    co_return PolicyDecision::allowed();
  }
  co_return PolicyDecision::approval_required();
}

// Makes two spellings of one directory equal, so that "/work//" and "/work" both give "/work" and
// count once in the write scope.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Returns a copy, so the caller can use the spec after the lock is released and while other
// threads add entries.
std::optional<tools::ToolSpec> ToolSpecCache::find(std::string_view name) {
  std::lock_guard held(lock);
  const auto it = specs.find(name);
  if (it == specs.end()) return std::nullopt;
  return it->second;
}

// The first spec kept under a name stays. emplace leaves an existing entry as it is, so keeping
// another spec with the same name changes nothing.
void ToolSpecCache::keep(const tools::ToolSpec& spec) {
  std::lock_guard held(lock);
  specs.emplace(spec.name, spec);
}

PolicyDecision decide_local(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  const bool reads = spec.effect == agent_types::Effect::read;
  switch (spec.family) {
    case tools::ToolFamily::Files:
      if (grant.workspace) return reads ? PolicyDecision::allowed() : by_mode(grant.mode);
      // Without a workspace, attachments are all there is to read: reads pass when at least one is
      // attached, and any other effect is denied whatever the mode.
      return reads && !grant.attachments.empty() ? PolicyDecision::allowed() : denial();
    case tools::ToolFamily::Process:
      // A disabled shell comes before both the effect and the mode, so not even a reading process
      // call passes. With the shell enabled, a read_only grant still allows reads and denies the
      // rest.
      if (grant.shell == protocol::ShellAccess::disabled) return denial();
      return reads ? PolicyDecision::allowed() : by_mode(grant.mode);
    case tools::ToolFamily::Mcp: return application_decision(spec, grant);
    default: return PolicyDecision::allowed();
  }
}

// Makes a child's grant from its parent's. The copy starts with all the parent has and each member
// of the scope can only take away; a null scope passes the permissions on unchanged. The first
// refused member ends the narrowing with no grant returned.
Result<agent_types::Grant> narrow(const agent_types::Grant& parent, const json::Value& scope) {
  KOVRA_TRY(const auto permissions, read_permissions(parent.scope));
  auto copy = permissions;
  if (!scope.is_null()) {
    if (!scope.is_object()) return scope_refusal("scope must be an object of permissions to narrow");
    for (const auto& member : scope.get_object()) {
      // Each member is checked against the untouched parent and written to the copy, so the result
      // does not depend on the order in which the scope lists its members.
      KOVRA_TRY_VOID(narrow_member(permissions, copy, member.key(), member.value()));
    }
  }
  agent_types::Grant out;
  out.revision = parent.revision;
  out.principal = parent.principal;
  out.scope = json::to_json_value(copy);
  return out;
}

// Lists what a grant may write to as plain strings: paths, and application tools marked "mcp:".
// The result is sorted and free of duplicates; a workspace "/w/" with the working directory "/w"
// yields a single "/w".
Result<std::vector<std::string>> write_scope(const agent_types::Grant& grant) {
  KOVRA_TRY(const auto permissions, read_permissions(grant.scope));
  std::vector<std::string> out;
  if (permissions.mode != PermissionMode::read_only) {
    if (permissions.workspace) out.push_back(without_trailing_slashes(*permissions.workspace));
    if (permissions.working_directory) out.push_back(without_trailing_slashes(*permissions.working_directory));
    for (const auto& attachment : permissions.attachments) out.push_back(without_trailing_slashes(attachment.path));
  }
  // Application tools stand outside the mode check, so a read_only grant still lists them here
  // although it has no paths. The prefix keeps a tool name from being taken for a path.
  for (const auto& tool : permissions.mcp_tools) out.push_back("mcp:" + tool);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads the switch from the store's state at the time of the call, through a database job. A
// switch turned off during a run therefore counts from the next check. Failure to read it is
// returned as its own error, apart from the refusal.
agent_core::ports::Task<Result<void>> RuntimePolicy::check_web_search() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto database = session::hosting(*services_, executor)->database;
  auto read_switch = [](store::Store::Locked& store, store::EventFeed&) -> Result<bool> {
    return store.state().capabilities.web_search;
  };
  auto allowed = co_await journal::run_job(std::move(database), journal::JobKind::plain, std::move(read_switch));
  if (!allowed) co_return std::move(allowed).error();
  if (*allowed) co_return ok();
  co_return Error(std::string(agent_core::ports::kWebSearchNotGranted),
                  std::string(agent_core::ports::kWebSearchNotGranted));
}

// Gives the verdict on a tool, with or without a run behind it. The cheap answers come first:
// engine tools, unknown tools, then the families that the grant alone can settle. Only the device
// surfaces go on to the back ends, where the tool must be offered and its arguments must be valid
// before the mode is considered.
agent_core::ports::Task<Result<PolicyDecision>> RuntimePolicy::decide(std::optional<std::string> run_id,
                                                                      std::optional<std::string> conversation_id,
                                                                      agent_types::ToolDefinition definition,
                                                                      json::Value arguments,
                                                                      agent_types::Grant grant) {
  if (engine_tool(definition.id)) co_return PolicyDecision::allowed();
  const auto spec = specs_->find(definition.id);
  if (!spec) co_return denial();
  const bool local = spec->family == tools::ToolFamily::Files || spec->family == tools::ToolFamily::Process ||
                     spec->family == tools::ToolFamily::Mcp;
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  if (local) co_return decide_local(*spec, *permissions);
  // Publishing hands a result to the person: asked under a supervised grant, never read-only.
  if (spec->family == tools::ToolFamily::Publish) co_return by_mode(permissions->mode);
  // A question to the person acts on nothing.
  if (spec->family == tools::ToolFamily::Interaction) co_return PolicyDecision::allowed();
  // The device surfaces are judged against the grant's own back ends, which hold the tools the
  // grant offers.
  std::shared_ptr<const BackEnds> ends;
  // A copy is taken first because the branch below moves the permissions into for_grant, and the
  // surface checks still need them afterwards.
  const protocol::Permissions grant_in_force = *permissions;
  if (run_id) {
    auto found = co_await back_ends_->for_grant(*run_id, std::move(*permissions));
    if (!found) co_return std::move(found).error();
    ends = std::move(*found);
  } else {
    // Without a run, the lookup takes whatever built() holds for this grant. If that is nothing,
    // the tool is denied below.
    ends = back_ends_->built(*permissions);
  }
  if (!ends) co_return denial();
  // From here on the back end's spec is used rather than the cached one: being known to the cache
  // does not mean that this grant offers the tool.
  const tools::ToolSpec* offered = ends->spec(definition.id);
  if (offered == nullptr) co_return denial();
  if (auto invalid = offered->validate(arguments)) co_return std::move(*invalid);
  const bool browser_batch = spec->family == tools::ToolFamily::BrowserAction && run_id && conversation_id;
  const PolicyDecision by_surface = surface_decision(*offered, grant_in_force);
  if (by_surface.kind == PolicyDecision::Kind::denied) co_return by_surface;
  // For the screen, the surface's answer serves only to deny early. When it does not deny,
  // desktop_decision has the last word.
  if (spec->family == tools::ToolFamily::DesktopObserve || spec->family == tools::ToolFamily::DesktopAction) {
    co_return desktop_decision(grant_in_force, spec->family == tools::ToolFamily::DesktopObserve);
  }
  // A browser batch is judged site by site only when both the run and the conversation are known,
  // since remembered approvals are looked up by the one and the shown page by the other. Anything
  // else keeps the surface's answer.
  if (!browser_batch) co_return by_surface;
  co_return co_await browser_decision(services_, grant_in_force, std::move(*run_id), std::move(*conversation_id),
                                      std::move(arguments), by_surface);
}

agent_core::ports::Task<Result<PolicyDecision>> RuntimePolicy::authorize_invocation(
    agent_types::Grant grant, agent_types::Invocation invocation) {
  std::optional<std::string> run_id = std::move(invocation.run_id);
  std::optional<std::string> conversation_id = std::move(invocation.session_id);
  co_return co_await decide(std::move(run_id), std::move(conversation_id), std::move(invocation.tool),
                            std::move(invocation.arguments), std::move(grant));
}

// Judges a tool before there is a call, with no run, no conversation and an empty object for
// arguments. A browser action that gets as far as the surface check is thus answered by the mode
// alone, not by its sites.
agent_core::ports::Task<Result<PolicyDecision>> RuntimePolicy::authorize(agent_types::ToolDefinition definition,
                                                                         agent_types::Grant grant) {
  json::Value no_arguments = json::Object();
  co_return co_await decide(std::nullopt, std::nullopt, std::move(definition), std::move(no_arguments),
                            std::move(grant));
}

json::Value RuntimePolicy::describe(const agent_types::Grant& grant) const {
  return grant.without_scope({"mcp_tools"});
}

agent_core::ports::Task<Result<agent_types::Grant>> RuntimePolicy::narrow_grant(agent_types::Grant grant,
                                                                                json::Value scope) {
  co_return narrow(grant, scope);
}

agent_core::ports::Task<Result<std::vector<std::string>>> RuntimePolicy::write_scope(agent_types::Grant grant) {
  // The namespace is spelled out because the member function of the same name hides the free one
  // inside this class.
  co_return run_host::write_scope(grant);
}

}  // namespace kovra::runtime::run_host
