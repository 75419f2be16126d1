// The reports run of a woken parent conversation: the update permit (or a deferred wake), the
// run prepared by the journal, its folder, billing and launch, and the wait for its end.

#include "kovra/runtime/session/prepared_start.hpp"

#include <algorithm>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/run_host/run_refusals.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/managed_session_wait.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::session {
namespace {

using services::SessionWait;

Result<json::Value> configuration_of(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(const auto stored, store::run_configuration_text(store.connection(), run_id));
  if (!stored) return Error::coded("run_configuration_missing", "Run configuration was not found.");
  return json::parse(*stored);
}

// The business the managed service bills the run to, written once into its configuration.
Result<void> bill_to_account(store::Store::Locked& store, std::string_view run_id, std::uint64_t business_id) {
  KOVRA_TRY(auto payload, configuration_of(store, run_id));
  if (!payload.is_object()) return Error::coded("run_configuration_invalid", "Run configuration is not an object.");
  auto& object = payload.as_object();
  const auto* cloud = object.if_contains("cloud_context");
  const auto* billed = cloud != nullptr && cloud->is_object() ? cloud->as_object().if_contains("billing_business_id")
                                                               : nullptr;
  const bool same = billed != nullptr && ((billed->is_uint64() && billed->as_uint64() == business_id) ||
                                          (billed->is_int64() && billed->as_int64() >= 0 &&
                                           static_cast<std::uint64_t>(billed->as_int64()) == business_id));
  if (same) return ok();
  if (cloud == nullptr || !cloud->is_object()) object["cloud_context"] = json::Object();
  object["cloud_context"].as_object()["billing_business_id"] = business_id;
  const std::string text = json::to_string(payload);
  return store::replace_run_configuration(store.connection(), run_id, text);
}

// The run's folder prepared and opened as at a run start; the workspace itself is opened again by
// the run's host, so only the check remains here.
async::Task<Result<void>> prepare_folders(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  using Stored = std::pair<json::Value, json::Value>;  // permissions, project
  auto read = [run_id](store::Store::Locked& store) -> Result<Stored> {
    KOVRA_TRY(auto permissions, store::run_permissions(store.connection(), run_id));
    KOVRA_TRY(auto configuration, configuration_of(store, run_id));
    json::Value project(nullptr);
    if (const auto* stored = configuration.as_object().if_contains("project")) project = *stored;
    return Stored{std::move(permissions), std::move(project)};
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto stored = co_await std::move(reading);
  if (!stored) co_return stored.error();
  const json::Value& project = stored->second;
  auto grant = run_host::read_permissions(stored->first);
  if (!grant) co_return grant.error();
  if (auto files = services->run_control.files_directory.get()) {
    run_host::ensure_workspace_folder(*grant, project, *files);
  }
  if (auto opened = run_host::open_workspace(*grant, project); !opened) co_return opened.error();
  co_return ok();
}

// Whether the run may call its model: a run of the managed service waits for the app's session,
// which a run started at start-up can come before; a run of another provider needs none.
async::Task<SessionWait> session_ready(std::shared_ptr<services::RuntimeServices> services,
                                       agent_types::settings::Settings settings, async::CancellationToken stop) {
  if (settings.provider != model_port::kManagedProvider) co_return SessionWait::signed_in;
  auto waiting = services::wait_for_managed_session(services->credentials, std::move(stop), services->hosting->clock,
                                                    services::managed_session_wait());
  const auto waited = co_await std::move(waiting);
  // A session that came as the wait ran out still counts.
  if (waited == SessionWait::timed_out && services->credentials.has_managed_session()) co_return SessionWait::signed_in;
  co_return waited;
}

async::Task<Result<void>> check_start_billing(std::shared_ptr<services::RuntimeServices> services,
                                              agent_types::settings::Settings settings, std::string run_id) {
  if (settings.provider != model_port::kManagedProvider) co_return ok();
  auto account = services->credentials.managed_session();
  if (!account) co_return run_host::kovra_credit_required();
  auto bill = [run_id, business = account->business_id](store::Store::Locked& store) {
    return bill_to_account(store, run_id, business);
  };
  auto billing = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(bill));
  co_return co_await std::move(billing);
}

// A run whose launch failed after its rows were written is settled here: nothing else would end it.
async::Task<Result<void>> abandon(std::shared_ptr<services::RuntimeServices> services, LaunchRecord launch,
                                  std::string reason, Error failure) {
  auto settling = settle_orphan(services, launch.conversation_id, launch.run_id, std::move(reason), failure,
                                launch.settings.locale);
  co_await std::move(settling);
  co_return failure;
}

// The prepared run is in the registry from its launch on, so a stop reaches it while it waits for
// the app's session; its driver takes over once it may call its model, or settles it at once when
// it was stopped meanwhile.
async::Task<Result<void>> launch_prepared(std::shared_ptr<services::RuntimeServices> services,
                                          std::shared_ptr<const Subsystems> subsystems, LaunchRecord launch,
                                          async::Executor executor) {
  auto entry = register_run(services->run_control.active_runs, launch.run_id, launch.conversation_id);
  if (!entry) co_return entry.error();
  // The service's end stops the runs it finds registered; one registered after that is stopped here.
  if (services->shutdown.is_cancelled()) entry->cancellation.cancel();
  auto preparing = prepare_folders(services, launch.run_id);
  if (auto folders = co_await std::move(preparing); !folders) {
    co_return co_await abandon(services, std::move(launch), std::string(kLaunchFailedCode), folders.error());
  }
  auto readying = session_ready(services, launch.settings, entry->cancellation);
  const auto ready = co_await std::move(readying);
  // No session within the wait: the run ends with the refusal a start without one gets.
  if (ready == SessionWait::timed_out) {
    auto refusal = run_host::kovra_credit_required();
    std::string reason = refusal.code;
    co_return co_await abandon(services, std::move(launch), std::move(reason), std::move(refusal));
  }
  if (ready == SessionWait::signed_in) {
    auto billing = check_start_billing(services, launch.settings, launch.run_id);
    if (auto billed = co_await std::move(billing); !billed) {
      co_return co_await abandon(services, std::move(launch), std::string(kLaunchFailedCode), billed.error());
    }
  }
  drive_registered_run(services, std::move(subsystems), std::move(launch), std::move(*entry), executor);
  co_return ok();
}

// The run of the conversation still in the registry, if any.
std::optional<std::string> active_run_of(services::RuntimeServices& services, const std::string& conversation_id) {
  auto& registry = services.run_control.active_runs;
  std::lock_guard guard(registry.lock);
  for (const auto& [id, run] : registry.runs) {
    if (run.conversation_id == conversation_id) return id;
  }
  return std::nullopt;
}

// The update permit of the start, or none when the wake was deferred.
std::optional<services::UpdateGate::Permit> pass_guard(services::UpdateGate& gate, const std::string& session_id) {
  for (;;) {
    auto permit = gate.shared();
    if (!gate.installing.load()) return std::optional<services::UpdateGate::Permit>(std::move(permit));
    permit.release();
    if (defer_wake(gate, session_id)) return std::nullopt;
  }
}

}  // namespace

namespace {

async::Task<Result<bool>> reports_pending(std::shared_ptr<services::RuntimeServices> services, std::string session_id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto reading = services->hosting->journal->pending_reports(std::move(session_id));
  auto reports = co_await std::move(reading);
  if (!reports) co_return std::move(reports).error();
  co_return !reports->empty();
}

// A report that arrives while its parent's conversation still has a run at work (the parent
// waiting for it ends a moment later) waits for that run's end; it is read then, unless that run
// took it in before ending.
async::Task<Result<void>> start_when_idle(std::shared_ptr<services::RuntimeServices> services,
                                          std::shared_ptr<const Subsystems> subsystems, std::string session_id) {
  bool waited = false;
  while (auto active = active_run_of(*services, session_id)) {
    auto finished = wait_run_finished(services, *active);
    co_await std::move(finished);
    if (services->shutdown.is_cancelled()) co_return ok();
    waited = true;
  }
  if (waited) {
    auto pending = co_await reports_pending(services, session_id);
    if (!pending) co_return std::move(pending).error();
    if (!*pending) co_return ok();
  }
  co_return co_await start_prepared_run(std::move(session_id), std::move(services), std::move(subsystems));
}

async::Task<void> wake(std::shared_ptr<services::RuntimeServices> services,
                       std::shared_ptr<const Subsystems> subsystems, std::string session_id) {
  auto started = start_when_idle(std::move(services), std::move(subsystems), session_id);
  auto outcome = co_await std::move(started);
  if (outcome) co_return;
  json::Object fields;
  fields["event"] = "agent_reports_wake_failed";
  fields["session"] = session_id;
  fields["error"] = outcome.error().message;
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace

bool defer_wake(services::UpdateGate& gate, const std::string& session_id) {
  std::lock_guard guard(gate.deferred_lock);
  if (!gate.installing.load()) return false;
  auto& list = gate.deferred_run_starts;
  if (std::find(list.begin(), list.end(), session_id) == list.end()) list.push_back(session_id);
  return true;
}

async::Task<void> wait_run_finished(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  std::optional<async::CancellationToken> finished;
  {
    auto& registry = services->run_control.active_runs;
    std::lock_guard guard(registry.lock);
    if (const auto it = registry.runs.find(run_id); it != registry.runs.end()) finished = it->second.finished;
  }
  if (finished) co_await finished->cancelled();
}

async::Task<Result<void>> start_prepared_run(std::string session_id,
                                             std::shared_ptr<services::RuntimeServices> services,
                                             std::shared_ptr<const Subsystems> subsystems) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto permit = pass_guard(services->run_control.update_gate, session_id);
  if (!permit) co_return ok();
  auto shared = services->hosting;

  auto latest_task = shared->journal->latest_run(session_id);
  auto latest = co_await std::move(latest_task);
  if (!latest) co_return std::move(latest).error();
  if (!*latest) co_return ok();
  auto grant_task = shared->journal->pending_grant(session_id);
  auto pending = co_await std::move(grant_task);
  if (!pending) co_return std::move(pending).error();
  // The journal would begin a second run beside one still at work in the conversation.
  if (active_run_of(*services, session_id)) co_return Error::coded("run_start_refused", kConversationBusy);
  auto settings = (*latest)->input.settings;
  if (auto valid = settings.validate(); !valid) co_return valid.error();

  agent_types::RunInput input;
  input.request_id = uuid::v4();
  input.session_id = session_id;
  input.prompt = std::string(kReportsPrompt);
  input.settings = settings;
  input.grant = *pending ? **pending : (*latest)->input.grant;
  auto begin_task = shared->journal->begin_follow_up_run(std::move(input));
  auto prepared = co_await std::move(begin_task);
  if (!prepared) co_return std::move(prepared).error();
  const std::string run_id = prepared->id;

  LaunchRecord launch{run_id, prepared->session_id, settings, false};
  auto launching = launch_prepared(services, std::move(subsystems), std::move(launch), executor);
  if (auto launched = co_await std::move(launching); !launched) co_return launched.error();
  // The permit is held until the run is over, not merely until it was asked to stop: an update
  // must not begin while the stopped run still settles.
  auto waited = wait_run_finished(services, run_id);
  co_await std::move(waited);
  co_return ok();
}

void spawn_prepared_start(std::shared_ptr<services::RuntimeServices> services,
                          std::shared_ptr<const Subsystems> subsystems, std::string session_id,
                          const async::Executor& executor) {
  (void)async::spawn(executor, wake(std::move(services), std::move(subsystems), std::move(session_id)));
}

}  // namespace kovra::runtime::session
