// The table of served methods.

#include "kovra/runtime/transport/routes.hpp"

#include <algorithm>
#include <array>

#include "kovra/runtime/transport/approval_methods.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/native_methods.hpp"
#include "kovra/runtime/transport/process_methods.hpp"
#include "kovra/runtime/transport/run_resume_methods.hpp"
#include "kovra/runtime/transport/run_steering_methods.hpp"
#include "kovra/runtime/transport/run_stop_methods.hpp"

namespace kovra::runtime::transport {
namespace {

// Sorted by name.
constexpr std::array kRoutes = {
    Route{"agent.stop", handlers::agent_stop},
    Route{"approval.forget", handlers::approval_forget},
    Route{"approval.remembered", handlers::approval_remembered},
    Route{"approval.resolve", handlers::approval_resolve},
    Route{"attachment.recorded", handlers::attachment_recorded},
    Route{"bootstrap", handlers::bootstrap},
    Route{"browser.connect", handlers::browser_connect},
    Route{"browser.disconnect", handlers::browser_disconnect},
    Route{"browser.observe", handlers::browser_observe},
    Route{"capabilities.save", handlers::capabilities_save},
    Route{"conversation.compact", handlers::conversation_compact},
    Route{"conversation.delete", handlers::conversation_delete},
    Route{"conversation.execution", handlers::conversation_execution},
    Route{"conversation.fork", handlers::conversation_fork},
    Route{"conversation.get", handlers::conversation_get},
    Route{"conversation.list", handlers::conversation_list},
    Route{"conversation.page", handlers::conversation_page},
    Route{"conversation.resource.get", handlers::conversation_resource_get},
    Route{"conversation.results", handlers::conversation_results},
    Route{"conversation.submission.cancel", handlers::conversation_submission_cancel},
    Route{"conversation.submission.get", handlers::conversation_submission_get},
    Route{"conversation.submission.retry", handlers::conversation_submission_retry},
    Route{"conversation.submit", handlers::conversation_submit},
    Route{"conversation.update", handlers::conversation_update},
    Route{"credential.delete", handlers::credential_delete},
    Route{"credential.save", handlers::credential_save},
    Route{"credential.status", handlers::credential_status},
    Route{"events.list", handlers::events_list},
    Route{"managed.session", handlers::managed_session},
    Route{"native.connect", handlers::native_connect},
    Route{"native.disconnect", handlers::native_disconnect},
    Route{"native.observe", handlers::native_observe},
    Route{"native.status", handlers::native_status},
    Route{"process.list", handlers::process_list},
    Route{"process.log", handlers::process_log},
    Route{"process.stop", handlers::process_stop},
    Route{"provider.capabilities", handlers::provider_capabilities},
    Route{"provider.models", handlers::provider_models},
    Route{"resources.backfill", handlers::resources_backfill},
    Route{"result.reveal", handlers::result_reveal},
    Route{"run.cancel", handlers::run_cancel},
    Route{"run.grant", handlers::run_grant},
    Route{"run.input", handlers::run_input},
    Route{"run.lookup", handlers::run_lookup},
    Route{"run.model", handlers::run_model},
    Route{"run.resume", handlers::run_resume},
    Route{"run.start", handlers::run_start},
    Route{"run.stop_and_wait", handlers::run_stop_and_wait},
    Route{"settings.save", handlers::settings_save},
    Route{"skill.cancel", handlers::skill_method},
    Route{"skill.enable", handlers::skill_method},
    Route{"skill.get", handlers::skill_method},
    Route{"skill.git.inspect", handlers::skill_method},
    Route{"skill.git.install", handlers::skill_method},
    Route{"skill.import", handlers::skill_method},
    Route{"skill.list", handlers::skill_method},
    Route{"skill.operation", handlers::skill_method},
    Route{"skill.remove", handlers::skill_method},
    Route{"skill.trust", handlers::skill_method},
    Route{"skill.trust.status", handlers::skill_method},
    Route{"skill.update", handlers::skill_method},
    Route{"skills.system", handlers::skills_system},
    Route{"submission.remote.bind", handlers::submission_remote_bind},
    Route{"submission.remote.get", handlers::submission_remote_get},
    Route{"updates.guard", handlers::updates_guard},
};
// find_route searches by bisection, so a row out of order would silently go unserved.
static_assert(std::is_sorted(kRoutes.begin(), kRoutes.end(),
                             [](const Route& a, const Route& b) { return a.method < b.method; }));

}  // namespace

const Route* find_route(std::string_view method) {
  auto it = std::lower_bound(kRoutes.begin(), kRoutes.end(), method,
                             [](const Route& route, std::string_view name) { return route.method < name; });
  if (it == kRoutes.end() || it->method != method) return nullptr;
  return &*it;
}

}  // namespace kovra::runtime::transport
