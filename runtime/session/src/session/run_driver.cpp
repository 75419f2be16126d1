// A run's launch and its driver: the registry entry, `run.started`, the engine run raced against
// the run's token, and the settlement that writes the run's end once, with `run.failure` and
// `run.finished` in the same transaction, before the run leaves the registry. The settlement is one
// job of the store; the registry is looked at before it and changed after it, never held across it.

#include <cstdlib>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/heap.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/logging/store_failure_exit.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/test_gates.hpp"
#include "kovra/runtime/session/engine_run.hpp"
#include "kovra/runtime/session/titles.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/studios/agent_calls.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::session {
namespace {

inline constexpr auto kEngineGrace = std::chrono::seconds(1);
inline constexpr std::string_view kInterruptedBeforeExecution = "Runtime interrupted before execution";
inline constexpr std::string_view kInterruptedBeforeJoin = "Runtime interrupted before worker join completed";

struct Ending {
  std::string status;
  std::string reason;
  std::optional<json::Object> notice;
  bool cleanup_pending = false;
  std::string failure;  // the code the notice carries, while there is one
};

// A run whose end cannot be written must not go on unseen: the process stops, once it said why,
// and start-up recovery settles the run on the next start.
[[noreturn]] void settlement_failed(std::string_view run_id, const Error& failure) {
  logging::end_for_store_failure("settlement of run " + std::string(run_id), failure.message);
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

// The reason `run.finished` gives for an end status the driver did not choose.
std::string reason_of(std::string_view status, const Ending& ending) {
  if (const auto reason = store::finish_reason(status)) return std::string(*reason);
  if (ending.notice) return ending.failure;
  return "run_failed";
}

// The engine may have written the run's end already; a run's end is written once, so the recorded
// one stands and `run.finished` reports it.
void keep_recorded(std::string_view run_id, const std::string& recorded, Ending& ending) {
  json::Object fields;
  fields["event"] = "run_status_refused";
  fields["run"] = run_id;
  fields["recorded"] = recorded;
  fields["refused"] = ending.status;
  logging::event(logging::Level::warn, std::move(fields));
  ending.reason = reason_of(recorded, ending);
  ending.status = recorded;
}

// The run's end in one transaction: a stop stored for the run makes it cancelled (a failure of
// that question counts as no stop), an end the engine recorded stands, and the events go with it.
// An end written here hands the run's links on as the engine's would: reports the run took but
// never read wait for the next run, and a child's link takes the run's end.
Result<json::Object> settle(store::Store::Locked& store, store::EventFeed& feed, std::string_view conversation_id,
                            std::string_view run_id, Ending& ending) {
  auto& db = store.connection();
  KOVRA_TRY_VOID(store::approvals::expire_pending(db, run_id));
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  const auto stopped = store::run_recovery::stop_requested(db, run_id);
  if (stopped && *stopped) ending = {"cancelled", "user_stop", {}, ending.cleanup_pending, {}};
  KOVRA_TRY(const bool holds, store::holds::pending(db, run_id));
  if (holds) ending.cleanup_pending = true;
  KOVRA_TRY(const auto recorded, store::terminal_run_status(store, run_id));
  if (recorded && *recorded != ending.status) keep_recorded(run_id, *recorded, ending);
  if (!recorded) {
    const auto error = ending.status == "failed" ? notice_message(ending.notice) : std::nullopt;
    KOVRA_TRY_VOID(
        store::finish_run(store, run_id, ending.status, error, store::agent_links::with_agent_links(store, feed)));
  }
  if (ending.status == "failed" && ending.notice) {
    KOVRA_TRY_VOID(store::run_recovery::park(db, run_id, ending.reason, false));
    KOVRA_TRY_VOID(store::append_event(store, "run.failure", conversation_id, run_id, json::Value(*ending.notice)));
    // An end the engine recorded wrote a child's report with it, which its parent may have read
    // already: the report stays as it was written.
    if (const auto message = notice_message(ending.notice); message && !recorded) {
      KOVRA_TRY_VOID(store::agent_links::set_run_report_error(db, run_id, *message));
    }
  }
  KOVRA_TRY(auto record, store::append_event(store, "run.finished", conversation_id, run_id,
                                             json::Value(finished_data(ending))));
  KOVRA_TRY_VOID(tx.commit());
  return record;
}

// A task folder the run left empty goes with it; one that holds the run's work stays.
async::Task<void> remove_idle_workspace(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  const auto files = services->run_control.files_directory.get();
  if (!files) co_return;
  auto read = [run_id](store::Store::Locked& store) {
    return store::workspace_left_idle(store.connection(), run_id);
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto workspace = co_await std::move(reading);
  if (!workspace) {
    json::Object fields;
    fields["event"] = "workspace_cleanup_skipped";
    fields["run"] = run_id;
    fields["error"] = workspace.error().message;
    logging::event(logging::Level::warn, std::move(fields));
    co_return;
  }
  run_host::remove_empty_workspace_folder(*workspace, *files);
}

// Where the run's skill files were written: beside the state database file, as the journal
// writes them; none when the database has no file path that reads as UTF-8.
std::optional<std::filesystem::path> skill_root(const std::filesystem::path& database) {
  if (database.empty() || !unicode::is_valid_utf8(database.native())) return std::nullopt;
  return database.parent_path() / "skill-runtime";
}

// Removes the run's materialised skills. A job of the store, so no skill call of the run can be
// writing the folder meanwhile. Answers whether the removal failed.
async::Task<bool> remove_skill_folder(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  const auto root = skill_root(services->store->path());
  if (!root) co_return false;
  auto remove = [root = *root, run_id](store::Store::Locked&) -> Result<bool> {
    auto removed = agent_skills::filesystem::cleanup_run(root, run_id);
    if (!removed) {
      logging::event(logging::Level::warn, json::Object{{"event", "skill_folder_cleanup_failed"},
                                                        {"run_id", run_id},
                                                        {"error", removed.error().message}});
    }
    return !removed;
  };
  auto removing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(remove));
  auto failed = co_await std::move(removing);
  co_return !failed || *failed;
}

// Free memory the allocator's arenas may hold without giving it back: below it, what a
// release would give back is not worth the arenas' locks it takes, which a run starting right after
// this one would wait on.
constexpr std::size_t kWorthReleasing = std::size_t{16} << 20;

bool any_run_active(services::ActiveRuns& registry) {
  std::lock_guard held(registry.lock);
  return !registry.runs.empty();
}

// Once the last active run has ended, what the finished runs' turns left free in the allocator's
// arenas goes back to the system when there is enough of it: a long conversation's runtime holds
// what it uses, not the most any turn took. Services without a blocking pool release nothing.
void release_heap_when_idle(services::RuntimeServices& services) {
  if (!services.blocking || any_run_active(services.run_control.active_runs)) return;
  boost::asio::post(services.blocking, [] {
    if (heap::held_free() >= kWorthReleasing) heap::release_free();
  });
}

// What the driver hands on once the run's end is announced: the title of a run that is not a
// maintenance run.
struct Announced {
  std::optional<agent_types::settings::Settings> title_settings;
  async::Executor executor;
  // A completed run whose grant keeps previews keeps its skill files for them too.
  bool keeps_previews = false;
};

// Takes the run out of the registry; answers the token its waiters wait on, when it was there.
std::optional<async::CancellationToken> unregister(services::ActiveRuns& registry, const std::string& run_id) {
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(run_id);
  if (entry == registry.runs.end()) return std::nullopt;
  auto finished = entry->second.finished;
  registry.runs.erase(entry);
  return finished;
}

// Writes the end, takes the run out of the registry, announces the end and schedules the title; the
// finished token fires last, once the run is out of the registry and its folder is settled, so a
// waiter sees the run gone and settled together. A stop recorded after the registry's flag was
// read is found by the settlement in the database; one recorded after the settlement finds the run
// ended.
async::Task<void> close_run(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                            std::string run_id, Ending ending, Announced announced) {
  auto& registry = services->run_control.active_runs;
  {
    std::lock_guard held(registry.lock);
    const auto entry = registry.runs.find(run_id);
    if (entry != registry.runs.end() && entry->second.stop_requested->load()) {
      ending = {"cancelled", "user_stop", {}, ending.cleanup_pending, {}};
    }
  }
  if (ending.status != "completed" || !announced.keeps_previews) {
    auto removing = remove_skill_folder(services, run_id);
    if (co_await std::move(removing)) ending.cleanup_pending = true;
  }
  // Calls the engine left without a result get the result the journal proves before the run ends.
  auto reconciling = [run_id](store::Store::Locked& store, store::EventFeed& feed) {
    auto warn = [](const json::Object& record) { logging::event(logging::Level::warn, record); };
    return journal::reconcile_run(store, feed, run_id, warn);
  };
  auto reconciled = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(reconciling));
  if (auto done = co_await std::move(reconciled); !done) {
    logging::event(logging::Level::warn, json::Object{{"event", "run_reconciliation_failed"}, {"run_id", run_id},
                                                      {"code", done.error().code}});
  }
  auto settling = [conversation_id, run_id, ending](store::Store::Locked& store, store::EventFeed& feed) mutable {
    return settle(store, feed, conversation_id, run_id, ending);
  };
  auto settled = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(settling));
  auto record = co_await std::move(settled);
  if (!record) settlement_failed(run_id, record.error());
  // The settlement expired the run's questions: no gate of the run waits any more.
  services->approval_waiters.release_run(run_id, runtime::services::ApprovalAnswer::rejected);
  // Out of the registry before `run.finished` goes out: an app that reads the state once it saw
  // the end finds no active run, and a compaction it asks for is not told to wait.
  const auto finished = unregister(registry, run_id);
  rpc::write_line(store::event_line(std::move(*record)));
  if (announced.title_settings) {
    auto scheduling = schedule_title(services, conversation_id, run_id, std::move(*announced.title_settings),
                                     announced.executor);
    co_await std::move(scheduling);
  }
  if (finished) {
    auto removing = remove_idle_workspace(services, run_id);
    co_await std::move(removing);
    finished->cancel();
  }
  release_heap_when_idle(*services);
}

inline constexpr auto kProcessStopLimit = std::chrono::seconds(15);

// An end claim of the run's clean-up, counted in the lock table every run's calls meet in, from
// before the clean-up marks a hold until that hold is confirmed or left: a call of another run
// that meets the hold meanwhile waits for the clean-up instead of failing. It claims no domain, so
// no call waits on it that the clean-up itself might wait for.
std::optional<agent_core::resources::Held> claim_cleanup(services::RuntimeServices& services) {
  if (!services.hosting || !services.hosting->journal) return std::nullopt;
  std::shared_ptr<agent_core::ports::JournalStore> journal = services.hosting->journal;
  return agent_core::engine::lock_table(journal)->claim_end({});
}

// Stops the run's shell processes under the run's process-cleanup hold, within 15 seconds; the
// hold goes once their end is confirmed. Answers whether the end stays unconfirmed.
async::Task<bool> cleanup_processes(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                    bool keep, std::shared_ptr<const async::Clock> clock) {
  auto table = services->processes;
  auto jobs = services::store_jobs(*services);
  // The hold covers a stop that may outlast the runtime. Without a process to stop, its mark and
  // its release would be one transaction that changes nothing, so neither is written.
  auto any = table->has_active(run_id, false);
  if (!co_await std::move(any)) co_return false;
  if (keep) {
    auto unkept = table->has_active(run_id, true);
    if (!co_await std::move(unkept)) co_return false;
  }
  auto releasing = claim_cleanup(*services);
  auto mark = [run_id](store::Store::Locked& store) {
    return store::holds::mark_process_cleanup(store.connection(), run_id);
  };
  auto marking = store::run_job(jobs, store::JobKind::transaction, std::move(mark));
  auto marked = co_await std::move(marking);
  if (!marked) settlement_failed(run_id, marked.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto stopping = async::spawn(executor, table->stop_run(run_id, keep));
  {
    async::detail::SleepSource limit(*clock, async::after(clock->now(), kProcessStopLimit));
    async::detail::Wait wait;
    wait.arm(stopping.source());
    wait.arm(limit);
    co_await wait.fired();
  }
  if (!stopping.finished()) co_return true;
  auto joined = co_await stopping.join();
  if (!joined.ok() || !joined.value()) co_return true;
  auto confirm = [run_id](store::Store::Locked& store) {
    return store::holds::confirm_process_cleanup(store.connection(), run_id);
  };
  auto confirming = store::run_job(jobs, store::JobKind::transaction, std::move(confirm));
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) settlement_failed(run_id, confirmed.error());
  co_return false;
}

// After the person stopped the run: its processes go, previews included, and its devices are
// cleaned up (the screen it used, and the browser worker when no other run goes on). A run that
// used a device is cleared under its graphical hold, which stays when the clean-up cannot be
// confirmed; one that touched none holds nothing while it is cleared.
// Answers whether something stays unconfirmed.
async::Task<bool> stop_cleanup(std::shared_ptr<services::RuntimeServices> services,
                               std::shared_ptr<device_tools::DeviceToolsState> lent, std::string run_id,
                               std::shared_ptr<const async::Clock> clock) {
  bool unconfirmed = false;
  if (services->processes) {
    auto cleaning = cleanup_processes(services, run_id, false, clock);
    unconfirmed = co_await std::move(cleaning);
  }
  auto jobs = services::store_jobs(*services);
  auto releasing = claim_cleanup(*services);
  auto mark = [run_id](store::Store::Locked& store) {
    return store::holds::mark_graphical_cleanup(store.connection(), run_id);
  };
  auto marking = store::run_job(jobs, store::JobKind::transaction, std::move(mark));
  auto marked = co_await std::move(marking);
  if (!marked) settlement_failed(run_id, marked.error());
  const bool held = *marked;
  if (!held) releasing.reset();
  co_await services::pass_test_gate(services::kStopClearingGate);
  auto clearing = device_tools::clear({services, std::move(lent)}, run_id);
  if (auto cleared = co_await std::move(clearing); !cleared) {
    logging::event(logging::Level::warn, json::Object{{"event", "device_cleanup_unconfirmed"},
                                                      {"run_id", run_id},
                                                      {"error", cleared.error().message}});
    co_return true;
  }
  if (!held) co_return unconfirmed;
  auto confirm = [run_id](store::Store::Locked& store) {
    return store::holds::confirm_graphical_cleanup(store.connection(), run_id);
  };
  auto confirming = store::run_job(jobs, store::JobKind::transaction, std::move(confirm));
  if (auto confirmed = co_await std::move(confirming); !confirmed) settlement_failed(run_id, confirmed.error());
  co_return unconfirmed;
}

Ending ending_of(const Result<void>& outcome, bool cancelled, std::string_view locale) {
  Ending ending{"completed", "model_end", {}, false, {}};
  if (!outcome) {
    const std::string code = failure_code(outcome.error());
    ending = {"failed", code, failure_notice(outcome.error(), locale), false, code};
  }
  if (cancelled) ending = {"interrupted", "runtime_interrupted", ending.notice, false, ending.failure};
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
    if (!joined) co_return Error::coded("runtime_interrupted", kInterruptedBeforeJoin);
  }
  if (!joined->ok()) co_return Error::coded("run_panicked", "Run task failed");
  co_return std::move(*joined).value();
}

// A run whose engine has answered, as its driver ends it.
struct Driven {
  std::string conversation_id;
  std::string run_id;
  agent_types::settings::Settings settings;
  // Whether the conversation may be given its title once the run is over.
  bool titled = false;
};

// Everything after the engine: the end status, the run's processes and devices let go, and the
// settlement that writes and announces the end.
async::Task<void> end_driven(std::shared_ptr<services::RuntimeServices> services,
                             std::shared_ptr<const Subsystems> subsystems, Driven run, services::ActiveRun entry,
                             Result<void> outcome) {
  const auto token = entry.cancellation;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = services->hosting;
  // From here on the run takes no input or change: what would be queued now would never be read.
  entry.accepting->store(false);
  Ending ending = ending_of(outcome, token.is_cancelled(), run.settings.locale);
  const bool completed = ending.status == "completed" && !token.is_cancelled();
  bool keep_previews = false;
  if (completed) {
    auto read = [run_id = run.run_id](store::Store::Locked& store) {
      return store::run_keeps_previews(store.connection(), run_id);
    };
    auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
    auto kept = co_await std::move(reading);
    keep_previews = kept && *kept;
  }
  if (services->processes) {
    auto cleaning = cleanup_processes(services, run.run_id, keep_previews, shared->clock);
    if (co_await std::move(cleaning)) ending.cleanup_pending = true;
  }
  // The children the run's queries kept on its Studios end with it.
  if (subsystems->studios) {
    auto ending_queries = studios::end_run_queries(subsystems->studios, services, run.run_id);
    co_await std::move(ending_queries);
  }
  // The screen goes back before the run leaves the registry, where its use of the screen is read;
  // a stopped run's goes back with the rest of its devices. Read once: a stop coming in between
  // must not release the screen twice.
  if (entry.stop_requested->load()) {
    auto stopping = stop_cleanup(services, subsystems->device_tools, run.run_id, shared->clock);
    if (co_await std::move(stopping)) ending.cleanup_pending = true;
  } else {
    auto releasing = computer::capture_grant::cleanup(services, run.run_id);
    if (auto released = co_await std::move(releasing); !released) {
      logging::event(logging::Level::warn, json::Object{{"event", "screen_release_unconfirmed"},
                                                        {"run_id", run.run_id},
                                                        {"error", released.error().message}});
    }
  }
  Announced announced{std::nullopt, executor, keep_previews};
  if (run.titled) announced.title_settings = std::move(run.settings);
  auto closing = close_run(services, std::move(run.conversation_id), std::move(run.run_id), std::move(ending),
                           std::move(announced));
  co_await std::move(closing);
}

async::Task<void> drive_run(std::shared_ptr<services::RuntimeServices> services,
                            std::shared_ptr<const Subsystems> subsystems, LaunchRecord launch,
                            services::ActiveRun entry) {
  const auto token = entry.cancellation;
  const auto executor = co_await boost::asio::this_coro::executor;
  Result<void> outcome = Error::coded("runtime_interrupted", kInterruptedBeforeExecution);
  if (!token.is_cancelled()) {
    auto engine = async::spawn(executor, run_engine(services, subsystems, launch.conversation_id, launch.run_id,
                                                   token, launch.bound, std::move(launch.opening)));
    auto raced = race(std::move(engine), token, services->hosting->clock);
    outcome = co_await std::move(raced);
  }
  Driven run{std::move(launch.conversation_id), std::move(launch.run_id), std::move(launch.settings),
             !launch.maintenance};
  auto ending = end_driven(std::move(services), std::move(subsystems), std::move(run), std::move(entry),
                           std::move(outcome));
  co_await std::move(ending);
}

// The registry's entry of the run, as a copy that shares its flags; a run no longer listed gets
// one of its own, with no stop and its token as it was.
services::ActiveRun registered_entry(services::ActiveRuns& registry, const std::string& run_id,
                                     const std::string& conversation_id) {
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(run_id);
  if (entry != registry.runs.end()) return entry->second;
  return services::ActiveRun(conversation_id, async::CancellationToken());
}

}  // namespace

Result<services::ActiveRun> register_run(services::ActiveRuns& runs, std::string_view run_id,
                                         std::string conversation_id) {
  std::lock_guard guard(runs.lock);
  const std::string id(run_id);
  if (runs.runs.contains(id)) return Error::coded("run_already_active", "Run is already active");
  services::ActiveRun entry;
  entry.conversation_id = std::move(conversation_id);
  runs.runs.emplace(id, entry);
  return entry;
}

void prepare_model_transport(services::RuntimeServices& services) {
  // Once-only itself: after the first, the job only finds the library loaded.
  boost::asio::post(services.blocking, [] { agent_model::http::prepare(); });
}

async::Task<void> model_transport_ready(services::RuntimeServices& services) {
  // Services without a blocking pool leave the load to the first transfer.
  if (!services.blocking) co_return;
  co_await async::run_blocking(services.blocking, [] { agent_model::http::prepare(); });
}

void drive_registered_run(std::shared_ptr<services::RuntimeServices> services,
                          std::shared_ptr<const Subsystems> subsystems, LaunchRecord launch,
                          services::ActiveRun entry, const async::Executor& executor) {
  // A run launched while the service shuts down is stopped before it starts, like those it stopped.
  if (services->shutdown.is_cancelled()) entry.cancellation.cancel();
  prepare_model_transport(*services);
  (void)async::spawn(executor, drive_run(std::move(services), std::move(subsystems), std::move(launch),
                                         std::move(entry)));
}

async::Task<void> end_child_run(std::shared_ptr<services::RuntimeServices> services,
                                std::shared_ptr<const Subsystems> subsystems, std::string conversation_id,
                                std::string run_id, agent_types::settings::Settings settings, Result<void> outcome) {
  auto read = [run_id](store::Store::Locked& store) { return store::terminal_run_status(store, run_id); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto ended = co_await std::move(reading);
  auto& registry = services->run_control.active_runs;
  if (ended && !*ended) {
    // A run the engine parked for a review is not over: it leaves the registry, and what ends it
    // later (its cancel, the driver of its resumption, the next start's recovery) announces that.
    services->approval_waiters.release_run(run_id, runtime::services::ApprovalAnswer::rejected);
    if (const auto finished = unregister(registry, run_id)) finished->cancel();
    co_return;
  }
  // Helpers' conversations are named by whoever started them: no title is made for them.
  Driven run{conversation_id, run_id, std::move(settings), false};
  auto entry = registered_entry(registry, run_id, conversation_id);
  auto ending = end_driven(std::move(services), std::move(subsystems), std::move(run), std::move(entry),
                           std::move(outcome));
  co_await std::move(ending);
}

async::Task<void> settle_orphan(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                std::string run_id, std::string code) {
  Error failure = Error::coded(Error::Code::read(code), "Run launch failed");
  auto settling = settle_orphan(std::move(services), std::move(conversation_id), std::move(run_id), std::move(code),
                                std::move(failure), "vi");
  co_await std::move(settling);
}

async::Task<void> settle_orphan(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                std::string run_id, std::string code, Error failure, std::string locale) {
  Ending ending{"failed", code, {}, false, code};
  json::Object notice = failure_notice(failure, locale);
  notice["code"] = code;
  ending.notice = std::move(notice);
  auto read = [run_id](store::Store::Locked& store) { return store::terminal_run_status(store, run_id); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto ended = co_await std::move(reading);
  if (!ended || *ended) {
    // Nothing is written then, but a registered run must not stay in the registry without a driver.
    if (const auto finished = unregister(services->run_control.active_runs, run_id)) finished->cancel();
    co_return;
  }
  auto closing = close_run(std::move(services), std::move(conversation_id), std::move(run_id), std::move(ending),
                           Announced{});
  co_await std::move(closing);
}

}  // namespace kovra::runtime::session
