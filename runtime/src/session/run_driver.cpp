// A run's launch and its driver: the registry entry, `run.started`, the engine run raced against
// the run's token, and the settlement that writes the run's end once, with `run.failure` and
// `run.finished` in the same transaction, before the run leaves the registry.

#include <cstdlib>
#include <functional>

#include "kovra/runtime/log/runtime_log.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/session/engine_run.hpp"
#include "kovra/runtime/session/titles.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::session {
namespace {

inline constexpr auto kEngineGrace = std::chrono::seconds(1);
inline constexpr std::string_view kInterruptedBeforeExecution = "Runtime interrupted before execution";
inline constexpr std::string_view kInterruptedBeforeJoin = "Runtime interrupted before worker join completed";
inline constexpr int kSettlementFailedStatus = 74;

struct Ending {
  std::string status;
  std::string reason;
  std::optional<json::Object> notice;
  bool cleanup_pending = false;
};

// A run whose end cannot be written must not go on unseen: the process stops, and start-up
// recovery settles the run on the next start.
[[noreturn]] void settlement_failed(std::string_view run_id, const Error& failure) {
  json::Object fields;
  fields["event"] = "run_settlement_failed";
  fields["run"] = run_id;
  fields["error"] = failure.message;
  logging::event(logging::Level::error, std::move(fields));
  std::_Exit(kSettlementFailedStatus);
}

json::Object finished_data(const Ending& ending) {
  json::Object data;
  data["status"] = ending.status;
  data["reason"] = ending.reason;
  data["cleanup_pending"] = ending.cleanup_pending;
  return data;
}

std::optional<std::string> notice_message(const std::optional<json::Object>& notice) {
  if (!notice) return std::nullopt;
  const auto* message = notice->if_contains("message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

// A helper's run report carries the failure, so the agent that started the helper reads why it
// failed; a run without a report is left alone.
Result<void> set_report_error(sqlite::Database& db, std::string_view run_id, std::string_view message) {
  return store::detail::exec(db,
                             "UPDATE agent_reports SET payload=json_set(payload,'$.error',?2) WHERE child_run=?1 AND "
                             "source='run'",
                             run_id, message);
}

// The status the engine recorded, when it recorded an end.
Result<std::optional<std::string>> recorded_end(store::Store::Locked& store, std::string_view run_id) {
  return store::terminal_run_status(store, run_id);
}

// The run's end in one transaction. The engine may have written the status already; the driver's
// view then only adds what the engine does not know (a stored stop, the events).
Result<json::Object> settle(store::Store::Locked& store, std::string_view conversation_id, std::string_view run_id,
                            Ending& ending) {
  auto& db = store.connection();
  KOVRA_TRY_VOID(store::detail::exec(db, "UPDATE approvals SET status='expired' WHERE run_id=?1 AND status='pending'",
                                     run_id));
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY(const bool holds, store::holds::pending(db, run_id));
  if (holds) ending.cleanup_pending = true;
  KOVRA_TRY(const auto recorded, recorded_end(store, run_id));
  if (!recorded || *recorded != ending.status) {
    const auto error = ending.status == "failed" ? notice_message(ending.notice) : std::nullopt;
    KOVRA_TRY_VOID(store::finish_run(store, run_id, ending.status, error));
  }
  if (ending.status == "failed" && ending.notice) {
    KOVRA_TRY_VOID(store::run_recovery::park(db, run_id, ending.reason, false));
    KOVRA_TRY_VOID(store::append_event(store, "run.failure", conversation_id, run_id, json::Value(*ending.notice)));
    if (const auto message = notice_message(ending.notice)) KOVRA_TRY_VOID(set_report_error(db, run_id, *message));
  }
  KOVRA_TRY(auto record, store::append_event(store, "run.finished", conversation_id, run_id,
                                             json::Value(finished_data(ending))));
  KOVRA_TRY_VOID(tx.commit());
  return record;
}

// The task folder the run's grant names, when no other active run's grant names it too.
Result<std::optional<std::string>> workspace_left_idle(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(auto stmt,
            store::detail::bound(store.connection(),
                                 "SELECT json_extract(c.payload,'$.permissions.workspace') FROM run_configurations c "
                                 "WHERE c.run_id=?1 AND NOT EXISTS(SELECT 1 FROM runs r JOIN run_configurations o ON "
                                 "o.run_id=r.id WHERE r.id<>?1 AND r.status IN ('running','waiting_approval',"
                                 "'waiting_user','waiting_runtime') AND json_extract(o.payload,'$.permissions.workspace')"
                                 "=json_extract(c.payload,'$.permissions.workspace'))",
                                 run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// A task folder the run left empty goes with it; one that holds the run's work stays.
void remove_idle_workspace(services::RuntimeServices& services, std::string_view run_id) {
  const auto files = services.run_control.files_directory.get();
  if (!files) return;
  Result<std::optional<std::string>> workspace = std::optional<std::string>();
  {
    auto guard = services.store->lock();
    workspace = workspace_left_idle(guard, run_id);
  }
  if (!workspace) {
    json::Object fields;
    fields["event"] = "workspace_cleanup_skipped";
    fields["run"] = run_id;
    fields["error"] = workspace.error().message;
    logging::event(logging::Level::warn, std::move(fields));
    return;
  }
  run_host::remove_empty_workspace_folder(*workspace, *files);
}

// Writes the end, announces it, schedules the title and takes the run out of the registry; the
// finished token fires last, while the registry is still held, so a waiter sees the run gone and
// settled together.
void close_run(services::RuntimeServices& services, std::string_view conversation_id, std::string_view run_id,
               Ending ending, const std::function<void()>& after_announcement = {}) {
  auto& registry = services.run_control.active_runs;
  std::unique_lock held(registry.lock);
  const auto entry = registry.runs.find(std::string(run_id));
  if (entry != registry.runs.end() && entry->second.stop_requested->load()) ending = {"cancelled", "user_stop", {}, ending.cleanup_pending};
  Result<json::Object> record = Error("run_settlement_failed", "not settled");
  {
    auto guard = services.store->lock();
    record = settle(guard, conversation_id, run_id, ending);
  }
  if (!record) settlement_failed(run_id, record.error());
  rpc::write_line(run_host::event_line(std::move(*record)));
  if (after_announcement) after_announcement();
  if (entry != registry.runs.end()) {
    const auto finished = entry->second.finished;
    registry.runs.erase(entry);
    remove_idle_workspace(services, run_id);
    finished.cancel();
  }
}

// Where the driver's database work runs: the blocking pool, so a synced commit never holds up a
// thread that other runs' tasks need.
async::Executor store_pool(const services::RuntimeServices& services, const async::Executor& executor) {
  return services.blocking ? services.blocking : executor;
}

// From the stored stop to the release, on the blocking pool.
void settle_ended(const std::shared_ptr<services::RuntimeServices>& services, const LaunchRecord& launch, Ending ending,
                  const async::Executor& executor) {
  {
    auto guard = services->store->lock();
    auto stopped = store::run_recovery::stop_requested(guard.connection(), launch.run_id);
    if (stopped && *stopped) ending = {"cancelled", "user_stop", {}, false};
  }
  std::function<void()> title;
  if (!launch.maintenance) {
    title = [&] { schedule_title(services, launch.conversation_id, launch.run_id, launch.settings, executor); };
  }
  close_run(*services, launch.conversation_id, launch.run_id, std::move(ending), title);
}

Ending ending_of(const Result<void>& outcome, bool cancelled, std::string_view locale) {
  Ending ending{"completed", "model_end", {}, false};
  if (!outcome) {
    ending.notice = failure_notice(outcome.error(), locale);
    const auto* code = ending.notice->if_contains("code");
    if (code != nullptr && code->is_string()) ending = {"failed", std::string(code->as_string()), ending.notice, false};
  }
  if (cancelled) ending = {"interrupted", "runtime_interrupted", ending.notice, false};
  return ending;
}

// Waits for the engine, or for the token and then at most one second more.
async::Task<Result<void>> race(async::JoinHandle<Result<void>> engine, async::CancellationToken token,
                               std::shared_ptr<const async::Clock> clock) {
  auto first = engine.join(token);
  auto joined = co_await std::move(first);
  if (!joined) {
    async::CancellationToken grace;
    auto timer = clock->schedule(async::after(clock->now(), kEngineGrace), [grace] { grace.cancel(); });
    auto late = engine.join(grace);
    joined = co_await std::move(late);
    timer->cancel();
    if (!joined) co_return Error("runtime_interrupted", std::string(kInterruptedBeforeJoin));
  }
  if (!joined->ok()) co_return Error("run_panicked", "Run task failed");
  co_return std::move(*joined).value();
}

async::Task<void> drive_run(std::shared_ptr<services::RuntimeServices> services, LaunchRecord launch,
                            services::ActiveRun entry) {
  const auto token = entry.cancellation;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = hosting(*services, executor);
  Result<void> outcome = Error("runtime_interrupted", std::string(kInterruptedBeforeExecution));
  if (!token.is_cancelled()) {
    auto engine = async::spawn(executor, run_engine(services, launch.conversation_id, launch.run_id, token));
    auto raced = race(std::move(engine), token, shared->clock);
    outcome = co_await std::move(raced);
  }
  // From here on the run takes no input or change: what would be queued now would never be read.
  entry.accepting->store(false);
  Ending ending = ending_of(outcome, token.is_cancelled(), launch.settings.locale);
  auto settling = [services, launch = std::move(launch), ending = std::move(ending), executor]() mutable {
    settle_ended(services, launch, std::move(ending), executor);
  };
  auto settled = async::run_blocking(store_pool(*services, executor), std::move(settling));
  co_await std::move(settled);
}

}  // namespace

Result<services::ActiveRun> register_run(services::ActiveRuns& runs, std::string_view run_id,
                                         std::string conversation_id) {
  std::lock_guard guard(runs.lock);
  const std::string id(run_id);
  if (runs.runs.contains(id)) return Error("run_already_active", "Run is already active");
  services::ActiveRun entry;
  entry.conversation_id = std::move(conversation_id);
  runs.runs.emplace(id, entry);
  return entry;
}

namespace {

// What `run.started` tells the app: the conversation's execution with this run in it. Read before
// the run is registered, so a launch that cannot read it leaves no trace.
Result<std::optional<json::Object>> started_data(services::RuntimeServices& services, const LaunchRecord& launch) {
  if (launch.announced) return std::optional<json::Object>();
  auto guard = services.store->lock();
  KOVRA_TRY(auto execution, store::conversation_execution(guard.connection(), launch.conversation_id,
                                                          std::optional<std::string>(launch.run_id)));
  return std::optional<json::Object>(std::move(execution));
}

}  // namespace

Result<void> launch_run(std::shared_ptr<services::RuntimeServices> services, LaunchRecord launch,
                        const async::Executor& executor) {
  KOVRA_TRY(auto started, started_data(*services, launch));
  KOVRA_TRY(auto entry, register_run(services->run_control.active_runs, launch.run_id, launch.conversation_id));
  // A run launched while the service shuts down is stopped before it starts, like those it stopped.
  if (services->shutdown.is_cancelled()) entry.cancellation.cancel();
  if (started) {
    run_host::publish_event(*services->store, "run.started", launch.conversation_id, launch.run_id,
                            json::Value(std::move(*started)));
  }
  (void)async::spawn(executor, drive_run(services, std::move(launch), std::move(entry)));
  return ok();
}

void settle_orphan(services::RuntimeServices& services, std::string_view conversation_id, std::string_view run_id,
                   std::string_view code) {
  Ending ending{"failed", std::string(code), {}, false};
  json::Object notice = failure_notice(Error(std::string(code), "Run launch failed"), "vi");
  notice["code"] = code;
  ending.notice = std::move(notice);
  {
    auto guard = services.store->lock();
    auto ended = store::terminal_run_status(guard, run_id);
    if (!ended || *ended) return;
  }
  close_run(services, conversation_id, run_id, std::move(ending));
}

}  // namespace kovra::runtime::session
