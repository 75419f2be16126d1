// The method table, sorted by name for lookup by bisection.

#include "kovra/runtime/transport/routes.hpp"

#include <algorithm>
#include <iterator>

#include "kovra/runtime/device_tools/device_revoke.hpp"
#include "kovra/runtime/device_tools/execute_operation.hpp"
#include "kovra/runtime/device_tools/handle_operation.hpp"
#include "kovra/runtime/device_tools/profile_operations.hpp"
#include "kovra/runtime/device_tools/run_operations.hpp"
#include "kovra/runtime/drafts/draft_list_method.hpp"
#include "kovra/runtime/drafts/publish_method.hpp"
#include "kovra/runtime/drafts/github_resolve.hpp"
#include "kovra/runtime/github_account/github_account.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/projects/project_service.hpp"
#include "kovra/runtime/projects/studio_draft_create.hpp"
#include "kovra/runtime/remote_host/host_methods.hpp"
#include "kovra/runtime/remote_host/remote_methods.hpp"
#include "kovra/runtime/skills/git_installs.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/preview_waiters.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/transport/approval_methods.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/native_methods.hpp"
#include "kovra/runtime/transport/process_methods.hpp"
#include "kovra/runtime/transport/remote_methods.hpp"
#include "kovra/runtime/transport/run_resume_methods.hpp"
#include "kovra/runtime/transport/run_steering_methods.hpp"
#include "kovra/runtime/transport/run_stop_methods.hpp"

namespace kovra::runtime::transport {
namespace {

using ServiceCall = async::Task<Result<json::Value>> (*)(std::shared_ptr<services::RuntimeServices>, json::Value);

// The handler of a method whose family's service below this layer takes the services and the
// params alone (skills, projects, drafts, bookkeeping): one such service per method, so nothing
// dispatches by name again.
template <ServiceCall serve>
async::Task<Result<json::Value>> entry(Context context) {
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  auto served = serve(std::move(context.services), std::move(context.params));
  co_return co_await std::move(served);
}

// The same for the families whose object is one of the subsystems beside the services record: the
// row's function is handed that object from the context's subsystems.
template <mcp::ServiceMethod serve>
async::Task<Result<json::Value>> mcp_entry(Context context) {
  auto served = serve(context.subsystems->mcp, std::move(context.services), std::move(context.params));
  co_return co_await std::move(served);
}

using SkillCall = async::Task<Result<json::Value>> (*)(std::shared_ptr<skills::SkillService>,
                                                       std::shared_ptr<services::RuntimeServices>, json::Value);
template <SkillCall serve>
async::Task<Result<json::Value>> skill_entry(Context context) {
  auto served = serve(context.subsystems->skills, std::move(context.services), std::move(context.params));
  co_return co_await std::move(served);
}

using HostMethod = async::Task<Result<json::Value>> (*)(std::shared_ptr<remote_host::RemoteHost>, json::Value);
template <HostMethod serve>
async::Task<Result<json::Value>> remote_entry(Context context) {
  auto served = serve(context.subsystems->remote_host, std::move(context.params));
  co_return co_await std::move(served);
}

template <device_tools::Operation operation>
async::Task<Result<json::Value>> device_entry(Context context) {
  auto served = device_tools::run_operation(operation, std::move(context.services), context.subsystems->device_tools,
                                            std::move(context.params));
  co_return co_await std::move(served);
}

template <studios::StudioCall serve>
async::Task<Result<json::Value>> studio(Context context) {
  auto served = serve(context.subsystems->studios, std::move(context.services), std::move(context.params));
  co_return co_await std::move(served);
}

// The project methods that change a project: the row's own name is the request's fingerprint data.
template <projects::Change change>
async::Task<Result<json::Value>> project_change(Context context) {
  auto served = change(std::move(context.services), std::move(context.method), std::move(context.params));
  co_return co_await std::move(served);
}

// A preview answer the schema check refused: the agent's preview waiting for it fails now.
void studio_preview_refused(services::RuntimeServices&, const session::Subsystems& subsystems,
                            const json::Value& params) {
  if (subsystems.studios) studios::refuse_preview(*subsystems.studios, params);
}

// A method whose subsystem this build does not have yet: the dispatcher refuses it after its gates.
constexpr Handler kNotBuilt = nullptr;
// `runtime.init`, which the stdio loop carries out itself; the dispatcher refuses it.
constexpr Handler kStdioLoop = nullptr;

constexpr Route kRoutes[] = {
    {"account.session", mcp_entry<mcp::handle_account_session>, {.host_only = true}},
    {"agent.stop", handlers::agent_stop, {.relayed = true}},
    {"approval.forget", handlers::approval_forget, {}},
    {"approval.remembered", handlers::approval_remembered, {}},
    {"approval.resolve", handlers::approval_resolve, {.host_call = true}},
    {"attachment.recorded", handlers::attachment_recorded, {.host_only = true}},
    {"bootstrap", handlers::bootstrap, {.host_call = true}},
    {"browser.connect", handlers::browser_connect, {}},
    {"browser.disconnect", handlers::browser_disconnect, {}},
    {"browser.observe", handlers::browser_observe, {}},
    {"capabilities.save", handlers::capabilities_save, {}},
    {"conversation.compact", handlers::conversation_compact,
     {.recovery = Recovery::run, .update = UpdateCheck::desktop_update}},
    {"conversation.delete", handlers::conversation_delete, {}},
    {"conversation.execution", handlers::conversation_execution, {.host_call = true}},
    {"conversation.fork", handlers::conversation_fork, {}},
    {"conversation.get", handlers::conversation_get, {}},
    {"conversation.list", handlers::conversation_list, {}},
    {"conversation.page", handlers::conversation_page, {}},
    {"conversation.resource.get", handlers::conversation_resource_get, {.relayed = true}},
    {"conversation.results", handlers::conversation_results, {}},
    {"conversation.submission.cancel", handlers::conversation_submission_cancel, {.host_call = true}},
    {"conversation.submission.get", handlers::conversation_submission_get, {.relayed = true}},
    {"conversation.submission.retry", handlers::conversation_submission_retry,
     {.recovery = Recovery::run, .update = UpdateCheck::desktop_update}},
    {"conversation.submit", handlers::conversation_submit,
     {.recovery = Recovery::run, .update = UpdateCheck::desktop_update, .host_call = true}},
    {"conversation.update", handlers::conversation_update, {}},
    {"credential.delete", handlers::credential_delete, {}},
    {"credential.save", handlers::credential_save, {}},
    {"credential.status", handlers::credential_status, {}},
    {"device.revoke", device_entry<device_tools::handle_device_revoke>, {.host_only = true}},
    {"device.tools.approve", device_entry<device_tools::approve>, {.host_only = true, .relayed = true}},
    {"device.tools.bind", device_entry<device_tools::bind>, {.host_only = true, .relayed = true}},
    {"device.tools.cancel", device_entry<device_tools::cancel>, {.host_only = true, .relayed = true}},
    {"device.tools.configure", device_entry<device_tools::configure>, {.host_only = true, .relayed = true}},
    {"device.tools.execute", device_entry<device_tools::execute>,
     {.update = UpdateCheck::desktop_update, .host_only = true, .relayed = true}},
    {"device.tools.reconcile", device_entry<device_tools::reconcile>, {.host_only = true, .relayed = true}},
    {"device.tools.release", device_entry<device_tools::release>, {.host_only = true, .relayed = true}},
    {"device.tools.revoke", device_entry<device_tools::revoke>, {.host_only = true, .relayed = true}},
    {"device.tools.status", device_entry<device_tools::status>, {.host_only = true, .relayed = true}},
    {"device.tools.suspend", device_entry<device_tools::suspend>, {.host_only = true, .relayed = true}},
    {"events.list", handlers::events_list, {}},
    {"github.account", mcp_entry<github_account::handle_account>, {}},
    {"github.account.clear", mcp_entry<github_account::handle_clear>, {}},
    {"github.account.machine", mcp_entry<github_account::handle_machine>, {}},
    {"github.account.set", mcp_entry<github_account::handle_set>, {}},
    {"host.call.resolve", remote_entry<remote_host::handle_resolve>, {.large_params = true, .host_only = true}},
    {"managed.session", handlers::managed_session, {.host_only = true}},
    {"mcp.add", mcp_entry<mcp::handle_add>, {}},
    {"mcp.authenticate", mcp_entry<mcp::handle_authenticate>, {}},
    {"mcp.choose", mcp_entry<mcp::handle_choose>, {}},
    {"mcp.connect", mcp_entry<mcp::handle_connect>, {}},
    {"mcp.enable", mcp_entry<mcp::handle_enable>, {}},
    {"mcp.get", mcp_entry<mcp::handle_get>, {}},
    {"mcp.list", mcp_entry<mcp::handle_list>, {.host_call = true}},
    {"mcp.remove", mcp_entry<mcp::handle_remove>, {}},
    {"mcp.secret.resolve", mcp_entry<mcp::handle_secret_resolve>, {.host_only = true}},
    {"mcp.update", mcp_entry<mcp::handle_update>, {}},
    {"native.connect", handlers::native_connect, {}},
    {"native.disconnect", handlers::native_disconnect, {}},
    {"native.observe", handlers::native_observe, {}},
    {"native.status", handlers::native_status, {}},
    {"process.list", handlers::process_list, {}},
    {"process.log", handlers::process_log, {}},
    {"process.stop", handlers::process_stop, {}},
    {"project.archive", project_change<projects::archive>, {}},
    {"project.create", project_change<projects::create>, {}},
    {"project.get", entry<projects::get>, {}},
    {"project.list", entry<projects::list>, {}},
    {"project.open", project_change<projects::open>, {}},
    {"project.relocate", project_change<projects::relocate>, {}},
    {"project.update", project_change<projects::update>, {}},
    {"provider.capabilities", handlers::provider_capabilities, {}},
    {"provider.models", handlers::provider_models, {.host_call = true}},
    {"remote.admit", entry<remote_host::bookkeeping::admit>, {.relayed = true}},
    {"remote.configuration", entry<remote_host::bookkeeping::configuration>, {.relayed = true}},
    {"remote.configure", entry<remote_host::bookkeeping::configure>, {.relayed = true}},
    {"remote.control", handlers::remote_control, {}},
    {"remote.drafts.import", handlers::remote_drafts_import, {.host_only = true}},
    {"remote.finish", entry<remote_host::bookkeeping::finish>, {.relayed = true}},
    {"remote.host.close", handlers::remote_host_close, {.host_only = true}},
    {"remote.host.detach", remote_entry<remote_host::handle_detach>, {.host_only = true}},
    {"remote.host.disable", remote_entry<remote_host::handle_disable>, {.host_only = true}},
    {"remote.host.enable", handlers::remote_host_enable, {.host_only = true}},
    {"remote.host.restore", remote_entry<remote_host::handle_restore>, {.host_only = true}},
    {"remote.host.status", remote_entry<remote_host::handle_status>, {.host_only = true}},
    {"remote.host.stop", remote_entry<remote_host::handle_stop>, {.host_only = true}},
    {"remote.host.tools", handlers::remote_host_tools, {.host_only = true}},
    {"remote.link", remote_entry<remote_host::handle_link>, {.host_only = true}},
    {"remote.lookup", entry<remote_host::bookkeeping::lookup>, {.relayed = true}},
    {"remote.mutate", entry<remote_host::bookkeeping::mutate>, {.relayed = true}},
    {"remote.outbox", entry<remote_host::bookkeeping::outbox>, {.relayed = true}},
    {"remote.reconcile", entry<remote_host::bookkeeping::reconcile>, {.relayed = true}},
    {"remote.validate", entry<remote_host::bookkeeping::validate>, {.relayed = true}},
    {"resources.backfill", handlers::resources_backfill, {.host_only = true, .relayed = true}},
    {"result.reveal", handlers::result_reveal, {}},
    {"run.cancel", handlers::run_cancel, {.recovery = Recovery::run, .host_call = true}},
    {"run.grant", handlers::run_grant, {.recovery = Recovery::run}},
    {"run.input", handlers::run_input,
     {.recovery = Recovery::run, .update = UpdateCheck::installing, .host_call = true}},
    {"run.lookup", handlers::run_lookup, {}},
    {"run.model", handlers::run_model, {.recovery = Recovery::run}},
    {"run.resume", handlers::run_resume, {.recovery = Recovery::terminal, .update = UpdateCheck::desktop_update}},
    {"run.start", handlers::run_start,
     {.recovery = Recovery::run, .update = UpdateCheck::desktop_update, .host_call = true}},
    {"run.stop_and_wait", handlers::run_stop_and_wait, {.recovery = Recovery::run, .host_only = true}},
    {"runtime.init", kStdioLoop, {.needs_init = false, .host_only = true}},
    {"settings.save", handlers::settings_save, {}},
    {"skill.cancel", skill_entry<skills::git_cancel>, {}},
    {"skill.enable", entry<skills::skill_enable>, {}},
    {"skill.get", entry<skills::skill_get>, {}},
    {"skill.git.inspect", skill_entry<skills::git_inspect>, {}},
    {"skill.git.install", entry<skills::skill_git_install>, {}},
    {"skill.import", entry<skills::skill_import>, {}},
    {"skill.list", entry<skills::skill_list>, {}},
    {"skill.operation", entry<skills::git_operation>, {}},
    {"skill.remove", entry<skills::skill_remove>, {}},
    {"skill.trust", entry<skills::skill_trust>, {}},
    {"skill.trust.status", entry<skills::skill_trust_status>, {}},
    {"skill.update", skill_entry<skills::skill_update>, {}},
    {"skills.system", handlers::skills_system, {.large_params = true, .host_only = true}},
    {"studio.backup.create", studio<studios::methods::backup_create>, {}},
    {"studio.backup.restore", studio<studios::methods::backup_restore>, {}},
    {"studio.backups", studio<studios::methods::backups>, {}},
    {"studio.connection.authorize", studio<studios::methods::connection_authorize>, {}},
    {"studio.connection.clear", studio<studios::methods::connection_clear>, {}},
    {"studio.connection.complete", studio<studios::methods::connection_complete>, {}},
    {"studio.connection.set", studio<studios::methods::connection_set>, {}},
    {"studio.context.set", studio<studios::methods::context_set>, {.host_only = true}},
    {"studio.core.invoke", studio<studios::methods::core_invoke>,
     {.update = UpdateCheck::installing, .host_only = true}},
    {"studio.developer.set", studio<studios::methods::developer_set>, {}},
    {"studio.draft.create", entry<projects::create_studio_draft>, {.host_only = true}},
    {"studio.draft.publish", studio<drafts::publish_draft_method>, {}},
    {"studio.drafts", entry<drafts::studio_drafts>, {}},
    {"studio.environment.set", studio<studios::methods::environment_set>, {.host_only = true}},
    {"studio.folder.grant", studio<studios::methods::folder_grant>, {.host_only = true}},
    {"studio.folder.revoke", studio<studios::methods::folder_revoke>, {}},
    {"studio.github.check", studio<studios::methods::github_check>, {}},
    {"studio.github.resolve", studio<drafts::handle_github_resolve>, {}},
    {"studio.list", studio<studios::methods::list>, {}},
    {"studio.package.export", studio<studios::methods::package_export>, {.host_only = true}},
    {"studio.package.inspect", studio<studios::methods::package_inspect>, {.host_only = true}},
    {"studio.package.install", studio<studios::methods::package_install>, {.host_only = true}},
    {"studio.package.resolve", studio<studios::methods::package_resolve>, {.host_only = true}},
    {"studio.page.set", studio<studios::methods::page_set>, {.host_only = true}},
    {"studio.plan.install", studio<studios::methods::plan_install>, {}},
    {"studio.preview.resolve", studio<studios::methods::preview_resolve>, {.large_params = true, .host_only = true},
     studio_preview_refused},
    {"studio.settings.get", studio<studios::methods::settings_get>, {}},
    {"studio.settings.set", studio<studios::methods::settings_set>, {}},
    {"studio.tools", studio<studios::methods::tools>, {}},
    {"studio.trust.set", studio<studios::methods::trust_set>, {}},
    {"studio.uninstall", studio<studios::methods::uninstall>, {}},
    {"studio.version.restore", studio<studios::methods::version_restore>, {}},
    {"studio.versions", studio<studios::methods::versions>, {}},
    {"submission.remote.bind", handlers::submission_remote_bind, {.host_only = true, .relayed = true}},
    {"submission.remote.get", handlers::submission_remote_get, {.host_only = true, .relayed = true}},
    {"updates.guard", handlers::updates_guard, {.host_only = true}},
};
// find_route searches by bisection: a row out of order would silently go unserved, and of two rows
// of one name only one would be found.
static_assert(std::adjacent_find(std::begin(kRoutes), std::end(kRoutes), [](const Route& a, const Route& b) {
                return a.method >= b.method;
              }) == std::end(kRoutes));

// Every other name with the device tools' prefix: only the relayed entry, which skips the request
// check, can carry one, and it is refused as unknown.
constexpr Route kDeviceToolsPrefix{device_tools::kMethodPrefix, entry<device_tools::refuse_unknown>,
                                   {.host_only = true, .relayed = true}};

}  // namespace

const Route* find_route(std::string_view method) {
  auto it = std::lower_bound(std::begin(kRoutes), std::end(kRoutes), method,
                             [](const Route& route, std::string_view name) { return route.method < name; });
  if (it != std::end(kRoutes) && it->method == method) return &*it;
  if (method.starts_with(device_tools::kMethodPrefix)) return &kDeviceToolsPrefix;
  return nullptr;
}

Gates gates_of(std::string_view method) {
  const Route* route = find_route(method);
  return route != nullptr ? route->gates : Gates{};
}

std::span<const Route> routes() { return kRoutes; }

}  // namespace kovra::runtime::transport
