// A run's tool back ends.

#include "kovra/runtime/run_host/run_back_ends.hpp"

#include "kovra/agent_core/failure.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/command_files.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_computer/desktop_contract.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::run_host {
namespace {

// Grants kept per host: a run meets a new grant only when the person changes it.
constexpr std::size_t kMaxGrants = 8;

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
    case tools::ToolFamily::Studio:   // and the Studio service these
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: return true;
    case tools::ToolFamily::Conversation:
    case tools::ToolFamily::Skills: return false;
  }
  return false;
}

tools::registry::Surfaces run_surfaces() {
  tools::registry::Surfaces surfaces = tools::registry::step_language_surfaces();
  surfaces.desktop_observe_schema = tools_computer::desktop::observe_schema();
  surfaces.desktop_action_schema = tools_computer::desktop::action_schema();
  surfaces.conversation_search.id = "conversation_search";
  surfaces.conversation_read.id = "conversation_read";
  return surfaces;
}

Result<std::vector<tools::ToolSpec>> catalogue_specs(const protocol::Permissions& grant,
                                                     const std::vector<tools::registry::McpTool>& applications,
                                                     bool computer_available) {
  // The conversation entries stand for the engine's own history tools; they are left out below.
  KOVRA_TRY(auto all, tools::registry::tools(catalogue_grant(grant), computer_available, applications, run_surfaces()));
  std::vector<tools::ToolSpec> out;
  for (auto& spec : all) {
    if (hosted_family(spec.family)) out.push_back(std::move(spec));
  }
  return out;
}

bool computer_available(const services::RuntimeServices& services) {
  return services.computer && tools_computer::desktop_reachable();
}

const tools::ToolSpec* BackEnds::spec(std::string_view name) const {
  for (const auto& offered : specs) {
    if (offered.name == name) return &offered;
  }
  return nullptr;
}

std::shared_ptr<const tools::FilesPackage> files_of(const protocol::Permissions& grant,
                                                    std::shared_ptr<const tools_files::Workspace> workspace,
                                                    std::vector<std::string> withheld, async::Executor blocking) {
  auto files = std::make_shared<tools::FilesPackage>();
  files->workspace = std::move(workspace);
  for (const auto& attached : grant.attachments) {
    files->attachments.push_back(tools_files::Attachment{attached.path, attached.name, attached.kind});
  }
  files->full_access = grant.mode == protocol::PermissionMode::full_access;
  files->blocking = std::move(blocking);
  files->withheld = std::move(withheld);
  return files;
}

RunBackEnds::RunBackEnds(std::shared_ptr<services::RuntimeServices> services)
    : services_(std::move(services)),
      surfaces_(std::make_shared<SurfaceClaim>(computer_available(*services_) ? services_->computer : nullptr)) {}

std::shared_ptr<const BackEnds> RunBackEnds::built(const protocol::Permissions& grant) const {
  std::lock_guard guard(lock_);
  for (const auto& kept : kept_) {
    if (kept->grant == grant) return kept;
  }
  return nullptr;
}

std::optional<std::vector<tools::registry::McpTool>> RunBackEnds::applications(
    const protocol::Permissions& grant) const {
  if (auto kept = built(grant)) return kept->applications;
  return std::nullopt;
}

async::Task<Result<std::shared_ptr<const BackEnds>>> RunBackEnds::for_grant(std::string run_id,
                                                                           protocol::Permissions grant) {
  services_->run_control.active_runs.note_mcp_tools(run_id, grant.mcp_tools);
  return open(shared_from_this(), std::move(run_id), std::move(grant));
}

async::Task<Result<std::shared_ptr<const BackEnds>>> RunBackEnds::open(std::shared_ptr<RunBackEnds> self,
                                                                      std::string run_id,
                                                                      protocol::Permissions grant) {
  if (auto existing = self->built(grant)) co_return existing;
  const auto& services = self->services_;
  // Closures are built as named values first: g++ 12 destroys a closure made inside an awaited
  // call twice.
  auto read_project = [run_id](store::Store::Locked& store) { return store::run_project(store.connection(), run_id); };
  auto project = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain,
                                         std::move(read_project));
  if (!project) co_return std::move(project).error();
  auto made = std::make_shared<BackEnds>();
  made->grant = grant;
  if (services->application_tools) made->applications = services->application_tools(grant);
  // The desktop tools are offered where this computer can run the capture helper; whether the
  // person shares a screen is settled when a tool is called.
  auto specs = catalogue_specs(grant, made->applications, computer_available(*services));
  if (!specs) co_return std::move(specs).error();
  made->specs = std::move(*specs);
  // The files tool never enters the runtime's own folder (its database, logs and token files),
  // which the sandboxed shell never sees either, even where the granted folder holds it.
  std::vector<std::string> withheld{services->data_dir.string()};
  auto open_folder = [grant, project = std::move(*project), withheld] {
    auto opened = open_workspace(grant, project);
    if (opened && *opened) {
      for (const auto& folder : withheld) (*opened)->withhold(folder);
    }
    return opened;
  };
  auto opened = co_await async::run_blocking(services->blocking, std::move(open_folder));
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<const tools_files::Workspace> workspace;
  if (*opened) workspace = std::make_shared<const tools_files::Workspace>(std::move(**opened));
  made->files = files_of(grant, workspace, std::move(withheld), services->blocking);
  auto processes = std::make_shared<tools::ProcessPackage>();
  processes->table = services->processes;
  processes->shell.shell = grant.shell;
  processes->shell.network = grant.network;
  processes->shell.keep_preview = grant.keep_preview;
  processes->shell.available = shell_available(grant);
  processes->workspace = std::move(workspace);
  processes->after_command = [services, grant](agent_types::Invocation call,
                                               std::chrono::system_clock::time_point started) {
    return command_files::record_changes(services, grant, std::move(call.id), started);
  };
  made->processes = std::move(processes);
  co_return self->keep(std::move(made));
}

std::shared_ptr<const BackEnds> RunBackEnds::keep(std::shared_ptr<const BackEnds> made) {
  std::lock_guard guard(lock_);
  for (const auto& kept : kept_) {
    if (kept->grant == made->grant) return kept;  // another call built them meanwhile
  }
  if (kept_.size() == kMaxGrants) kept_.erase(kept_.begin());
  kept_.push_back(made);
  return made;
}

}  // namespace kovra::runtime::run_host
