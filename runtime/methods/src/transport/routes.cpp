// The table of served methods.

#include "kovra/runtime/transport/routes.hpp"

#include <algorithm>
#include <array>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/skills/git_installs.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/transport/approval_methods.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/native_methods.hpp"
#include "kovra/runtime/transport/process_methods.hpp"
#include "kovra/runtime/transport/run_resume_methods.hpp"
#include "kovra/runtime/transport/run_steering_methods.hpp"
#include "kovra/runtime/transport/run_stop_methods.hpp"

namespace kovra::runtime::transport {
namespace {

using ServiceCall = async::Task<Result<json::Value>> (*)(std::shared_ptr<services::RuntimeServices>, json::Value);

// The handler of a method whose family's service below this layer takes the services and the
// params alone (MCP, skills): one such service per method, so nothing dispatches by name again.
template <ServiceCall serve>
async::Task<Result<json::Value>> entry(Context context) {
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  auto served = serve(std::move(context.services), std::move(context.params));
  // The service's result goes back untouched, so its errors reach the dispatcher exactly as the
  // service made them. `context.method` is not passed on: `mcp.get` and `mcp.list` differ only in
  // the function given as the template argument. Because that function is fixed at compile time,
  // each instantiation is an ordinary function with the `Handler` signature, which lets it sit in
  // the constexpr table beside the plain handlers. The context is a by-value parameter of this
  // coroutine, so moving its services and params out affects no caller.
  co_return co_await std::move(served);
}

// Sorted by name.
constexpr std::array kRoutes = {
    Route{"account.session", entry<mcp::handle_account_session>},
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
    Route{"mcp.add", entry<mcp::handle_add>},
    Route{"mcp.authenticate", entry<mcp::handle_authenticate>},
    Route{"mcp.choose", entry<mcp::handle_choose>},
    Route{"mcp.connect", entry<mcp::handle_connect>},
    Route{"mcp.enable", entry<mcp::handle_enable>},
    Route{"mcp.get", entry<mcp::handle_get>},
    Route{"mcp.list", entry<mcp::handle_list>},
    Route{"mcp.remove", entry<mcp::handle_remove>},
    Route{"mcp.secret.resolve", entry<mcp::handle_secret_resolve>},
    Route{"mcp.update", entry<mcp::handle_update>},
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
    Route{"skill.cancel", entry<skills::git_cancel>},
    Route{"skill.enable", entry<skills::skill_enable>},
    Route{"skill.get", entry<skills::skill_get>},
    Route{"skill.git.inspect", entry<skills::git_inspect>},
    Route{"skill.git.install", entry<skills::skill_git_install>},
    Route{"skill.import", entry<skills::skill_import>},
    Route{"skill.list", entry<skills::skill_list>},
    Route{"skill.operation", entry<skills::git_operation>},
    Route{"skill.remove", entry<skills::skill_remove>},
    Route{"skill.trust", entry<skills::skill_trust>},
    Route{"skill.trust.status", entry<skills::skill_trust_status>},
    Route{"skill.update", entry<skills::skill_update>},
    Route{"skills.system", handlers::skills_system},
    Route{"submission.remote.bind", handlers::submission_remote_bind},
    Route{"submission.remote.get", handlers::submission_remote_get},
    Route{"updates.guard", handlers::updates_guard},
};
// find_route searches by bisection, so a row out of order would silently go unserved.
static_assert(std::is_sorted(kRoutes.begin(), kRoutes.end(),
                             [](const Route& a, const Route& b) { return a.method < b.method; }));

}  // namespace

// Looks up the exact, case-sensitive name; there is no prefix or family matching. For `run.stop`
// the search passes `run.start`, stops at `run.stop_and_wait`, finds that the names differ and
// answers null. An empty name stops at the first row and is refused the same way. To serve a new
// method, add its row at its sorted place. Names must also be unique: two equal neighbours would
// still count as sorted, and the search would always return the first of them, leaving the second
// handler unreachable.
const Route* find_route(std::string_view method) {
  // Finds the first row whose name is not less than `method`, which is the matching row if there
  // is one. The comparison has to order names exactly as the sort check on the table does, by
  // plain `string_view` comparison. A dot sorts before letters, so the `skill.` rows all come
  // before `skills.system`.
  auto it = std::lower_bound(kRoutes.begin(), kRoutes.end(), method,
                             [](const Route& route, std::string_view name) { return route.method < name; });
  // The end test must come first, because `it->method` may not be read past the last row: a name
  // greater than `updates.guard`, such as `zoom`, lands there. The second test is needed because
  // the search also stops at a neighbour when the name is absent.
  if (it == kRoutes.end() || it->method != method) return nullptr;
  // The row lives in a constant with static storage, so the pointer stays valid for the whole
  // program and the caller never frees it. `&*` turns the array's iterator, which need not be a
  // pointer, into one.
  return &*it;
}

}  // namespace kovra::runtime::transport
