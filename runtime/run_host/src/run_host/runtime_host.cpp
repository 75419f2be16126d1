// The run host's view of the run's tools: the run's capability set under the grant in force
// offered to the model, the capability entry of one tool (cached for the host's life), the tool
// object behind a call, the run's skill access, and the run's maintenance flag and child-agent limits from the
// state database.

#include "kovra/runtime/run_host/runtime_host.hpp"

#include "host_state.hpp"
#include "kovra/agent_core/skill_tools.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/runtime/drafts/draft_tools.hpp"
#include "kovra/runtime/run_host/browser_surface_tool.hpp"
#include "kovra/runtime/run_host/desktop_surface_tool.hpp"
#include "kovra/runtime/run_host/draft_tool.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/mcp_dispatch.hpp"
#include "kovra/runtime/run_host/publish_tool.hpp"
#include "kovra/runtime/run_host/run_capabilities.hpp"
#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/run_host/runtime_tool.hpp"
#include "kovra/runtime/run_host/studio_tool.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/studios/agent_tools.hpp"

namespace kovra::runtime::run_host {
namespace {

// Decides which tools a run is offered and turns a called name into a tool object. Offering opens
// the grant's back ends, reads switches, draft state and Studio tools in one store job, remembers
// the first two in the shared HostState and caches the offered specs. A later call looks in that
// cache first, builds the list again on a miss, and then checks most tools against the back ends
// of the grant now in force. RuntimeHost's methods are thin: they pass the shared state, or parts
// of it, to free coroutines that do the work.
inline constexpr std::uint32_t kDefaultDepth = 1;
inline constexpr std::uint32_t kMaxDepth = 4;
inline constexpr std::uint32_t kDefaultChildren = 20;
inline constexpr std::uint32_t kMaxChildren = 100;

}  // namespace

// The two settings fall back independently. Nothing stored gives depth 1 and 20 children; "9" and
// "250" give 4 and 100; "0" gives 1 for either.
agent_core::ports::AgentLimits agent_limits_from(const std::optional<std::string>& max_depth,
                                                 const std::optional<std::string>& max_children) {
  agent_core::ports::AgentLimits limits;
  limits.max_depth = bounded_count(max_depth, kDefaultDepth, kMaxDepth);
  limits.max_children = bounded_count(max_children, kDefaultChildren, kMaxChildren);
  limits.conversations = true;
  return limits;
}

// The services pointer is copied into one member and moved into the back ends by another. Members
// are initialised in the order the class declares them, not the order written here, so services
// has to be declared ahead of back_ends.
HostState::HostState(std::shared_ptr<services::RuntimeServices> shared, std::shared_ptr<mcp::McpService> catalog,
                     std::shared_ptr<studios::StudioService> studio, std::string conversation, std::string run,
                     RuntimeHost::PreparedStart start, RuntimeHost::ChildEnd end)
    : services(shared),
      mcp(std::move(catalog)),
      studios(std::move(studio)),
      conversation_id(std::move(conversation)),
      run_id(std::move(run)),
      start_prepared(std::move(start)),
      end_child(std::move(end)),
      back_ends(std::make_shared<RunBackEnds>(std::move(shared))) {}

// Gathers what can be known without a store job. The draft flag is the last one seen and
// studio_tools stays empty; callers that read the store overwrite both afterwards.
capabilities::Inputs HostState::capability_inputs(const protocol::Permissions& grant, const Settings& settings,
                                                  const store::Capabilities& switches) const {
  capabilities::Inputs inputs;
  inputs.switches = switches;
  inputs.helper_found = computer_available(*services);
  inputs.supports_vision = settings.supports_vision;
  // Without a browser service the sessions stay unset, which tool_specs treats differently from an
  // empty list.
  if (services->browser) inputs.extension_sessions = services::browser::extension_sessions(*services->browser);
  // The application tools kept with the grant's back ends are preferred, so the list agrees with
  // what those back ends were built from. The service is asked when none are kept for this grant.
  if (auto kept = back_ends->applications(grant)) {
    inputs.mcp_entries = std::move(*kept);
  } else if (services->application_tools) {
    inputs.mcp_entries = services->application_tools(grant);
  }
  inputs.surfaces = run_surfaces();
  inputs.studio_draft = grant.workspace.has_value() && draft_seen();
  return inputs;
}

store::Capabilities HostState::switches_seen() const {
  // Returns a copy made under the lock, so the caller can use it while another task stores newer
  // switches. The same mutex guards the draft flag.
  std::lock_guard guard(switches_lock_);
  return switches_;
}

void HostState::see_switches(const store::Capabilities& switches) {
  std::lock_guard guard(switches_lock_);
  switches_ = switches;
}

bool HostState::draft_seen() const {
  std::lock_guard guard(switches_lock_);
  return draft_;
}

void HostState::see_draft(bool draft) {
  std::lock_guard guard(switches_lock_);
  draft_ = draft;
}

namespace {

using agent_core::ports::Task;

// What a run's tool list reads from the state database: the person's switches, whether the
// grant's workspace is a draft's project root, and the agent's tools over the Studios of the
// grant's MCP entries.
struct StoredInputs {
  store::Capabilities switches;
  // Stays false when the grant has no workspace, as there is then no root to look up.
  bool draft = false;
  // Empty when none of the grant's MCP entries belongs to a Studio.
  std::vector<tools::ToolSpec> studio_tools;
};

Task<Result<StoredInputs>> read_stored_inputs(HostPtr host, std::optional<std::string> workspace,
                                              std::vector<tools::registry::McpTool> entries) {
  // The closure owns the workspace and entries, since it runs later as a store job. Reading
  // everything in a single job spares the run further jobs. Any failed read ends the job with its
  // error and no partial result.
  auto read = [workspace = std::move(workspace),
               entries = std::move(entries)](store::Store::Locked& store) -> Result<StoredInputs> {
    StoredInputs out;
    out.switches = store.state().capabilities;
    if (workspace) {
      KOVRA_TRY(const auto draft, store::studio_drafts::draft_for_root(store.connection(), *workspace));
      out.draft = draft.has_value();
    }
    // A run given no Studio's core reads nothing more.
    if (!studios::studio_ids_of_tools(entries).empty()) {
      KOVRA_TRY(out.studio_tools, studios::agent_tool_specs(store.connection(), entries));
    }
    return out;
  };
  auto reading = store::run_job(services::store_jobs(*host->services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace

// Finds the spec for one tool name. An empty optional means the run has no such tool, while an
// error means the list could not be worked out.
Task<Result<std::optional<tools::ToolSpec>>> find_capability(HostPtr host, protocol::Permissions grant,
                                                             HostState::Settings settings, std::string target) {
  using Out = std::optional<tools::ToolSpec>;
  // A hit skips the grant and the settings altogether. That is why tool_for asks the back ends of
  // the current grant again before it builds a tool they serve.
  if (auto known = host->tool_specs->find(target)) co_return known;
  if (!settings.supports_tools) co_return Out();
  // Uses the switches stored by the last offering, which avoids a store job for ordinary names.
  auto inputs = host->capability_inputs(grant, settings, host->switches_seen());
  // Only the Studio and draft tools come from the state database; any other name is judged without
  // a job, which would commit the run's open writes ahead of their turn.
  if (studios::is_agent_tool(target) || drafts::is_draft_tool(target)) {
    auto reading = read_stored_inputs(host, grant.workspace, inputs.mcp_entries);
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::move(stored).error();
    // The fresh draft state replaces the remembered one for this lookup but is not stored in the
    // host. The switches of this read are left unused, so those of the last offering still apply.
    inputs.studio_draft = grant.workspace.has_value() && stored->draft;
    inputs.studio_tools = std::move(stored->studio_tools);
  }
  auto specs = capabilities::hosted_specs(grant, inputs);
  if (!specs) co_return std::move(specs).error();
  for (auto& spec : *specs) {
    if (spec.name != target) continue;
    host->tool_specs->keep(spec);
    // The cache is asked again rather than the local spec returned, so the answer is the entry the
    // cache holds after keep.
    co_return host->tool_specs->find(target);
  }
  // A name outside the hosted list is not an error; tool_for passes it on as a null tool.
  co_return Out();
}

namespace {

// Appends the run's tools to the requested definitions. An unreadable grant, a workspace that will
// not open or a failed store read fails the whole offering, not just the tools concerned.
Task<Result<std::vector<agent_types::ToolDefinition>>> offered_tools(
    HostPtr host, RuntimeHost::RunRecord run, RuntimeHost::Settings settings, RuntimeHost::Grant grant,
    std::vector<agent_types::ToolDefinition> requested) {
  // For a model without tools the requested list goes back untouched, and no back ends are opened.
  if (!settings.supports_tools) co_return requested;
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  // The grant's back ends (its workspace above all) must open before its tools are offered.
  auto ends = co_await host->back_ends->for_grant(host->run_of(run), *permissions);
  if (!ends) co_return std::move(ends).error();
  // The switches, the draft and the Studio tools, read together.
  auto inputs = host->capability_inputs(*permissions, settings, host->switches_seen());
  auto reading = read_stored_inputs(host, permissions->workspace, inputs.mcp_entries);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored).error();
  // Kept for find_capability, which relies on these values when a called name is not in the cache.
  host->see_switches(stored->switches);
  host->see_draft(stored->draft);
  // The values just read replace the remembered ones before the list is built; otherwise a switch
  // the person has just changed would take effect one offering late.
  inputs.switches = stored->switches;
  inputs.studio_draft = permissions->workspace.has_value() && stored->draft;
  inputs.studio_tools = std::move(stored->studio_tools);
  auto specs = capabilities::hosted_specs(*permissions, inputs);
  if (!specs) co_return std::move(specs).error();
  // The engine's own tools (history, skills) stay offered before the run's.
  for (const auto& spec : *specs) {
    // Publishing, Studio and draft tools are added by tool_specs and not by catalogue_specs, so
    // the back ends are not asked about them. Any other tool must be in both lists: one dropped by
    // a switch never gets here, and one the back ends lack is skipped.
    const bool own = spec.family == tools::ToolFamily::Publish || spec.family == tools::ToolFamily::Studio ||
                     drafts::is_draft_tool(spec.name);
    if (!own && !(*ends)->spec(spec.name)) continue;
    requested.push_back(spec.definition());
    // Caching what is offered lets the call that follows find its spec without building the list
    // again.
    host->tool_specs->keep(spec);
  }
  co_return requested;
}

// A null tool with success means the run has no tool of that name. An error is kept for a grant
// that cannot be read, a failed lookup or back ends that cannot be built.
Task<Result<std::shared_ptr<agent_core::ports::Tool>>> tool_for(HostPtr host, RuntimeHost::RunRecord run,
                                                                RuntimeHost::Settings settings,
                                                                RuntimeHost::Grant grant, std::string identity) {
  using Out = std::shared_ptr<agent_core::ports::Tool>;
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto finding = find_capability(host, *permissions, settings, identity);
  auto spec = co_await std::move(finding);
  if (!spec) co_return std::move(spec).error();
  if (!*spec) co_return Out();
  const auto family = (*spec)->family;
  const auto& services = host->services;
  // The runtime's own tools are routed by their exact name before their family.
  if ((*spec)->name == capabilities::kPublishTool || family == tools::ToolFamily::Publish) {
    // This and the next two kinds return before for_grant, so calling them does not open the
    // workspace. They receive the permissions directly.
    co_return std::make_shared<PublishTool>(**spec, services, *permissions);
  }
  if (family == tools::ToolFamily::Studio && studios::is_agent_tool((*spec)->name)) {
    co_return std::make_shared<StudioTool>(**spec, services, host->studios, *permissions);
  }
  if (family == tools::ToolFamily::Interaction && drafts::is_draft_tool((*spec)->name)) {
    co_return std::make_shared<DraftTool>(**spec, services, host->studios, *permissions, settings.supports_vision);
  }
  // Copied first because the next line moves the permissions away, and the tools built below still
  // need the grant.
  auto grant_in_force = *permissions;
  auto ends = co_await host->back_ends->for_grant(host->run_of(run), std::move(*permissions));
  if (!ends) co_return std::move(ends).error();
  // A tool the grant in force does not offer is not the run's, whatever an earlier grant offered.
  const tools::ToolSpec* offered = (*ends)->spec(identity);
  // offered points into the spec list owned by ends, which this coroutine holds until it returns.
  if (offered == nullptr) co_return Out();
  switch (family) {
    // An interaction tool has no inner tool to wrap, hence the null pointer.
    case tools::ToolFamily::Interaction: co_return std::make_shared<RuntimeTool>(**spec, nullptr, services);
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction: {
      std::shared_ptr<tools::ComputerSession> computer;
      // Stays null when there is no computer session or the desktop cannot be reached. The tool is
      // built all the same and receives the null session.
      if (computer_available(*services)) computer = services->computer;
      auto desktop = std::make_shared<DesktopSurfaceTool>(**spec, std::move(computer), host->back_ends->surfaces(),
                                                          services, std::move(grant_in_force));
      co_return std::make_shared<RuntimeTool>(**spec, std::move(desktop), services);
    }
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: {
      // Takes the same surface claim as the desktop tool above, since one claim object belongs to
      // the host's back ends whatever the grant.
      auto browser = std::make_shared<BrowserSurfaceTool>(*offered, host->back_ends->surfaces(), services,
                                                          std::move(grant_in_force));
      co_return std::make_shared<RuntimeTool>(*offered, std::move(browser), services);
    }
    // The person's MCP tools and the runtime's own files and process calls are journaled before they act.
    case tools::ToolFamily::Mcp:
      co_return std::make_shared<McpTool>(**spec, services, host->mcp, std::move(grant_in_force));
    case tools::ToolFamily::Files: {
      // The inner tool does the work on the package, and the wrapper gets the same package as
      // well.
      auto files = std::make_shared<tools::FilesTool>(*offered, (*ends)->files);
      co_return std::make_shared<LocalTool>(**spec, std::move(files), services, std::move(grant_in_force),
                                            (*ends)->files);
    }
    case tools::ToolFamily::Process: {
      // The process package and the files package share one workspace object, so folders withheld
      // when it was opened are withheld in both.
      auto processes = std::make_shared<tools::ProcessTool>(*offered, (*ends)->processes);
      co_return std::make_shared<LocalTool>(**spec, std::move(processes), services, std::move(grant_in_force),
                                            (*ends)->files);
    }
    // These families have no tool object here and end in the null tool. A Studio spec arrives only
    // if its name is not one of the agent's tools, and publishing has already returned. With each
    // family listed and no default, a compiler can warn when a new one is added.
    case tools::ToolFamily::Conversation:
    case tools::ToolFamily::Skills:
    case tools::ToolFamily::Publish:
    case tools::ToolFamily::Studio: break;
  }
  co_return Out();
}

Task<Result<void>> skill_access(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                RuntimeHost::Grant grant, async::CancellationToken cancellation) {
  // Cancellation is looked at once, before the job is queued; the token is not consulted after
  // that.
  if (cancellation.is_cancelled()) {
    co_return Error::coded(agent_core::skill_tools::kCancelled);
  }
  auto permissions = read_permissions(grant.scope);
  // The access row and the remote authority of the run's commands in one hop; the access is
  // ensured first, as it is when the grant cannot be read.
  auto ensure = [run_id, permissions = std::move(permissions)](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(agent_skills::sqlite::ensure_access(store.connection(), run_id));
    // The failed reading of the grant is carried into the job and reported here, after the access
    // is ensured, instead of returning early.
    if (!permissions) return permissions.error();
    return store::remote::check_run_authority(store.connection(), run_id, permissions->to_value());
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(ensure));
}

// Wraps a value already in hand as a task, so maintenance can answer without a store job and keep
// one return type.
Task<Result<bool>> known_flag(bool flag) { co_return flag; }

Task<Result<bool>> maintenance_flag(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  auto read = [run_id = std::move(run_id)](store::Store::Locked& store) -> Result<bool> {
    KOVRA_TRY(const auto flag, store::run_maintenance_flag(store.connection(), run_id));
    // A run without a stored flag is an error and is not taken as false.
    if (!flag) return Error::coded("run_configuration_missing", "Run configuration was not found.");
    return *flag;
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

Task<Result<std::optional<agent_core::ports::AgentLimits>>> stored_agent_limits(
    std::shared_ptr<services::RuntimeServices> services) {
  using Out = std::optional<agent_core::ports::AgentLimits>;
  // Both settings are read in one job. A key never set falls back to its default, but a failed
  // read is returned as an error. On success the optional always holds limits.
  auto read = [](store::Store::Locked& store) -> Result<Out> {
    KOVRA_TRY(const auto depth, store.metadata(kMaxDepthKey));
    KOVRA_TRY(const auto children, store.metadata(kMaxChildrenKey));
    return Out(agent_limits_from(depth, children));
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

Task<Result<void>> start_from_prepared(std::shared_ptr<services::RuntimeServices> services,
                                       RuntimeHost::PreparedStart start_prepared, std::string session_id) {
  // The executor is the one this coroutine runs on; the callback gets it together with the
  // services and the session id.
  const auto executor = co_await boost::asio::this_coro::executor;
  // With no callback given, the start does nothing and still succeeds.
  if (start_prepared) start_prepared(std::move(services), std::move(session_id), executor);
  co_return ok();
}

}  // namespace

// Everything lives in one shared state object. Tasks get a copy of that pointer, or of the
// services in it, so a running task does not depend on the RuntimeHost object itself staying
// alive.
RuntimeHost::RuntimeHost(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<mcp::McpService> mcp,
                         std::shared_ptr<studios::StudioService> studios, std::string conversation_id,
                         std::string run_id, PreparedStart start_prepared, ChildEnd end_child)
    : state_(std::make_shared<HostState>(std::move(services), std::move(mcp), std::move(studios),
                                         std::move(conversation_id), std::move(run_id), std::move(start_prepared),
                                         std::move(end_child))) {}

const std::shared_ptr<RunBackEnds>& RuntimeHost::back_ends() const { return state_->back_ends; }

const std::shared_ptr<ToolSpecCache>& RuntimeHost::tool_specs() const { return state_->tool_specs; }

RuntimeHost::Task<Result<std::vector<agent_types::ToolDefinition>>> RuntimeHost::capabilities(
    RunRecord run, Settings settings, Grant grant, std::vector<agent_types::ToolDefinition> requested) {
  return offered_tools(state_, std::move(run), std::move(settings), std::move(grant), std::move(requested));
}

RuntimeHost::Task<Result<std::shared_ptr<agent_core::ports::Tool>>> RuntimeHost::find_tool(RunRecord run,
                                                                                          Settings settings,
                                                                                          Grant grant,
                                                                                          std::string identity) {
  return tool_for(state_, std::move(run), std::move(settings), std::move(grant), std::move(identity));
}

RuntimeHost::Task<Result<void>> RuntimeHost::check_skill_access(RunRecord run, Grant grant,
                                                                async::CancellationToken cancellation) {
  return skill_access(state_->services, state_->run_of(run), std::move(grant), std::move(cancellation));
}

// Stores 1 or 0; a negative value is what maintenance reads as not yet known.
void RuntimeHost::know_maintenance(bool maintenance) { state_->maintenance.store(maintenance ? 1 : 0); }

RuntimeHost::Task<Result<bool>> RuntimeHost::maintenance(RunRecord run) {
  const int known = state_->maintenance.load();
  // The remembered flag is valid for the host's own run alone. A record that run_of maps to
  // another run is looked up in the store, even when the flag is known.
  if (known >= 0 && state_->run_of(run) == state_->run_id) return known_flag(known != 0);
  return maintenance_flag(state_->services, state_->run_of(run));
}

// The run and the grant are ignored, as the limits come from settings that belong to neither.
RuntimeHost::Task<Result<std::optional<agent_core::ports::AgentLimits>>> RuntimeHost::agent_limits(RunRecord, Grant) {
  return stored_agent_limits(state_->services);
}

RuntimeHost::Task<Result<void>> RuntimeHost::start_run(std::string session_id) {
  // The callback is copied out of the state and not moved, so the host can start further sessions.
  return start_from_prepared(state_->services, state_->start_prepared, std::move(session_id));
}

}  // namespace kovra::runtime::run_host
