// A run's package sets.

#include "kovra/runtime/run_host/run_packages.hpp"

#include "kovra/agent_core/failure.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/journal/journal_job.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/command_files.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/tools_computer/desktop_contract.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::run_host {
namespace {

// Sets kept per host: a run meets a new grant only when the person changes it.
constexpr std::size_t kMaxSets = 8;

tools::registry::Mode tool_mode(protocol::PermissionMode mode) {
  switch (mode) {
    case protocol::PermissionMode::read_only: return tools::registry::Mode::read_only;
    case protocol::PermissionMode::supervised: return tools::registry::Mode::supervised;
    case protocol::PermissionMode::scoped: return tools::registry::Mode::scoped;
    case protocol::PermissionMode::full_access: return tools::registry::Mode::full_access;
  }
  return tools::registry::Mode::read_only;
}

// Whether the grant's shell can run on this machine: the sandboxed shell needs bubblewrap.
bool shell_available(const protocol::Permissions& grant) {
  tools_common::permissions::Host host;
  host.sandbox_available = [] { return platform::Sandbox::available(); };
  return grant.shell_available(host);
}

// The jobs of the state database that every hosted run shares.
async::Task<std::shared_ptr<journal::JournalDatabase>> database_of(std::shared_ptr<services::RuntimeServices> services) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_return session::hosting(*services, executor)->database;
}

}  // namespace

tools::registry::Grant catalogue_grant(const protocol::Permissions& grant) {
  tools::registry::Grant asked;
  asked.mode = tool_mode(grant.mode);
  asked.desktop = grant.desktop;
  asked.workspace = grant.workspace.has_value();
  asked.attachments = !grant.attachments.empty();
  asked.shell_available = shell_available(grant);
  return asked;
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
  for (const auto& attached : grant.attachments) {
    out.attachments.push_back(tools_files::Attachment{attached.path, attached.name, attached.kind});
  }
  out.shell_disabled = grant.shell == protocol::ShellAccess::disabled;
  return out;
}

bool hosted_family(tools::ToolFamily family) {
  switch (family) {
    // The catalogue offers processes only where the shell is available, the desktop only with a
    // computer session, and application tools only as their sources supply them.
    case tools::ToolFamily::Files:
    case tools::ToolFamily::Process:
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction:
    case tools::ToolFamily::Interaction:
    case tools::ToolFamily::Mcp:
    case tools::ToolFamily::Publish:  // the runtime's own resource store serves it
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: return true;
    case tools::ToolFamily::Conversation:
    case tools::ToolFamily::Skills: return false;
  }
  return false;
}

Result<std::vector<tools::ToolSpec>> catalogue_specs(const protocol::Permissions& grant,
                                                     const std::vector<tools::registry::McpTool>& applications,
                                                     bool computer_available) {
  // The conversation entries stand for the engine's own history tools; they are named only so
  // that the catalogue can tell them apart, and left out below.
  tools::registry::Surfaces surfaces = tools::registry::step_language_surfaces();
  surfaces.desktop_observe_schema = tools_computer::desktop::observe_schema();
  surfaces.desktop_action_schema = tools_computer::desktop::action_schema();
  surfaces.conversation_search.id = "conversation_search";
  surfaces.conversation_read.id = "conversation_read";
  KOVRA_TRY(auto all, tools::registry::tools(catalogue_grant(grant), computer_available, applications, surfaces));
  std::vector<tools::ToolSpec> out;
  for (auto& spec : all) {
    if (hosted_family(spec.family)) out.push_back(std::move(spec));
  }
  return out;
}

tools::PackageSet::Parts package_parts(const protocol::Permissions& grant, std::vector<tools::ToolSpec> specs,
                                       std::shared_ptr<const tools_files::Workspace> workspace,
                                       async::Executor blocking) {
  tools::PackageSet::Parts parts;
  parts.permissions = tool_permissions(grant);
  parts.specs = std::move(specs);
  parts.workspace = std::move(workspace);
  parts.blocking = std::move(blocking);
  parts.shell.shell = grant.shell;
  parts.shell.network = grant.network;
  parts.shell.keep_preview = grant.keep_preview;
  parts.shell.available = shell_available(grant);
  return parts;
}

bool computer_available(const services::RuntimeServices& services) {
  return services.computer && tools_computer::helper_path().has_value();
}

agent_types::Grant set_grant(const agent_types::Grant& grant, const tools::PackageSet& set) {
  agent_types::Grant out = grant;
  if (!out.scope.is_object()) return out;
  json::Array names;
  for (const auto& spec : set.specs()) names.emplace_back(spec.name);
  out.scope.get_object()["tools"] = std::move(names);
  return out;
}

std::shared_ptr<tools::PackageSet> RunPackages::built(const protocol::Permissions& grant) const {
  std::lock_guard guard(lock_);
  for (const auto& kept : sets_) {
    if (kept.grant == grant) return kept.set;
  }
  return nullptr;
}

std::optional<std::vector<tools::registry::McpTool>> RunPackages::applications(
    const protocol::Permissions& grant) const {
  std::lock_guard guard(lock_);
  for (const auto& kept : sets_) {
    if (kept.grant == grant) return kept.applications;
  }
  return std::nullopt;
}

async::Task<Result<std::shared_ptr<tools::PackageSet>>> RunPackages::set_for(std::string run_id,
                                                                            protocol::Permissions grant) {
  if (auto existing = built(grant)) co_return existing;
  auto database = co_await database_of(services_);
  // Closures are built as named values first: g++ 12 destroys a closure made inside an awaited
  // call twice.
  auto read_project = [run_id](store::Store::Locked& store, store::EventFeed&) {
    return store::run_project(store.connection(), run_id);
  };
  auto project = co_await journal::run_job(std::move(database), journal::JobKind::plain, std::move(read_project));
  if (!project) co_return std::move(project).error();
  std::vector<tools::registry::McpTool> applications;
  if (services_->application_tools) applications = services_->application_tools(grant);
  // The desktop tools are offered where this computer can run the capture helper; whether the
  // person shares a screen is settled when a tool is called.
  const bool computer = computer_available(*services_);
  auto specs = catalogue_specs(grant, applications, computer);
  if (!specs) co_return std::move(specs).error();
  auto open = [grant, project = std::move(*project)] { return open_workspace(grant, project); };
  auto opened = co_await async::run_blocking(services_->blocking, std::move(open));
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<const tools_files::Workspace> workspace;
  if (*opened) workspace = std::make_shared<const tools_files::Workspace>(std::move(**opened));
  auto parts = package_parts(grant, std::move(*specs), std::move(workspace), services_->blocking);
  parts.processes = services_->processes;
  parts.mcp_calls = services_->mcp_calls;
  parts.browser_calls = services_->browser_calls;
  parts.after_command = [services = services_, grant](agent_types::Invocation call,
                                                      std::chrono::system_clock::time_point started) {
    return command_files::record_changes(services, grant, std::move(call.id), started);
  };
  auto made = tools::PackageSet::make(std::move(parts));
  // The runtime's one computer session is lent, not owned: closing the set leaves the sharing on.
  // Its batches journal every step in the run journal.
  if (computer) {
    auto lent = tools::PackageSet::with_computer(std::move(made), services_->computer);
    if (!lent) co_return std::move(lent).error();
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<agent_core::ports::StepJournal> steps = session::hosting(*services_, executor)->journal;
    auto journaled = tools::PackageSet::with_step_journal(std::move(*lent), std::move(steps));
    if (!journaled) co_return std::move(journaled).error();
    made = std::move(*journaled);
  }
  co_return keep(Kept{std::move(grant), std::move(made), std::move(applications)});
}

std::shared_ptr<tools::PackageSet> RunPackages::keep(Kept made) {
  std::lock_guard guard(lock_);
  for (const auto& kept : sets_) {
    if (kept.grant == made.grant) return kept.set;  // another call built it meanwhile
  }
  if (sets_.size() == kMaxSets) sets_.erase(sets_.begin());
  auto set = made.set;
  sets_.push_back(std::move(made));
  return set;
}

}  // namespace kovra::runtime::run_host
