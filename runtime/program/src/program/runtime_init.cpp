// The steps of `runtime.init`, in their order.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

#include <boost/asio/post.hpp>

#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/load_profile.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/browser/browser_tool.hpp"
#include "kovra/runtime/journal/process_store.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/programs.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/mcp/run_tools.hpp"
#include "kovra/runtime/program/process_recovery.hpp"
#include "kovra/runtime/program/runtime_init.hpp"
#include "kovra/runtime/program/sandbox_check.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/connection_fetcher.hpp"
#include "kovra/runtime/studios/idle_reaper.hpp"
#include "kovra/runtime/studios/reconcile.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/workspace.hpp"
#include "kovra/tools_shell/processes.hpp"
#include "kovra/tools_shell/runner.hpp"

namespace kovra::runtime::program {
namespace {

constexpr std::string_view kInitFailed = "init_failed";

// The script host is run by its absolute path: a bare name is found once, here, by the one rule,
// so that neither a later PATH nor the working folder decides which program runs. Anything else
// (a relative path, a name found nowhere) refuses the start.
Result<void> resolve_node(std::string& node) {
  if (!node.empty() && node.front() == '/') return ok();
  auto found = programs::find_program(node);
  if (!found) return Error::coded(kInitFailed, kNodeNotFound);
  node = found->string();
  return ok();
}

// A relative folder is the working folder's, as creating it makes it; it is made absolute once here,
// so that every user of the path, and every program started with one below it from another
// working folder, names the same folder.
Result<std::filesystem::path> create_data_dir(std::string_view given) {
  std::error_code ec;
  auto dir = std::filesystem::absolute(std::filesystem::path(given), ec);
  if (ec) return Error::coded(kInitFailed, ec.message());
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::coded(kInitFailed, ec.message());
  return dir;
}

Result<std::shared_ptr<store::Store>> open_store(const std::filesystem::path& data_dir,
                                                 const crypto::SecretBuffer& key) {
  store::OpenOptions options;
  options.report_phase = [](std::string_view phase) { write_phase(phase); };
  auto opened =
      open_state_database(data_dir / "state.sqlite", key, std::move(options), store::history_index::schema_hooks());
  if (!opened) return Error::coded(kInitFailed, opened.error().message);
  return std::make_shared<store::Store>(std::move(*opened));
}

using BrowserOpened = Result<std::shared_ptr<services::browser::BrowserService>>;

// The browser's two listeners (loopback sockets and their descriptor files), started on the
// blocking pool while the start's recovery runs on this thread: neither needs the other, and the
// store, open by now, holds the owner lock that keeps a second runtime of this folder from
// replacing their files. The start waits for them however it ends, so no listener of a failed
// start writes its file after a later start's.
class BrowserStart {
 public:
  BrowserStart(const std::filesystem::path& data_dir, const host_contract::RuntimeInit& init, bool browser_on,
               async::Executor executor, const async::Executor& blocking) {
    std::packaged_task<BrowserOpened()> task([data_dir, origins = init.extension_origins, node = init.node,
                                              worker = init.worker, browser_on,
                                              executor = std::move(executor)]() mutable {
      return services::browser::open(data_dir, std::move(origins), std::move(node), std::move(worker), executor,
                                     browser_on);
    });
    opened_ = task.get_future();
    boost::asio::post(blocking, std::move(task));
  }
  BrowserStart(const BrowserStart&) = delete;
  BrowserStart& operator=(const BrowserStart&) = delete;
  ~BrowserStart() {
    if (opened_.valid()) opened_.wait();
  }

  BrowserOpened take() { return opened_.get(); }

 private:
  std::future<BrowserOpened> opened_;
};

// The database belongs to the app's local workspace and, from this start on, to its account: a
// database of another workspace fails the start with nothing written.
Result<void> bind_workspace(const std::shared_ptr<store::Jobs>& jobs, const host_contract::RuntimeInit& init) {
  if (!init.workspace_id) return ok();
  auto bind = [identity = *init.workspace_id, reset = init.reset_test_history,
               account = init.account_scope.value_or("")](store::Store::Locked& guard) -> Result<void> {
    KOVRA_TRY_VOID(store::workspace::prepare(guard, identity, reset, write_phase));
    return store::workspace::bind_remote_account(guard, account);
  };
  auto bound = store::run_job_and_wait(jobs, store::JobKind::plain, std::move(bind));
  if (!bound) return Error::coded(kInitFailed, bound.error().message);
  return ok();
}

}  // namespace

void write_phase(std::string_view phase) {
  json::Object inner;
  inner["phase"] = phase;
  json::Object line;
  line["startup"] = std::move(inner);
  rpc::write_line(line);
}

Result<json::Value> runtime_init(Result<host_contract::RuntimeInit> params, ServicesSlot& slot,
                                 const InitExecutors& executors) {
  const async::Executor& blocking = executors.blocking;
  const async::Executor& executor = executors.executor;
  if (!params) return Error::coded(kInitFailed, params.error().message);
  if (slot) return Error::coded(kInitFailed, kAlreadyInitialised);
  auto& init = *params;
  if (init.protocol_version != kProtocolVersion) return Error::coded(kInitFailed, kIncompatibleProtocol);
  KOVRA_TRY_VOID(resolve_node(init.node));
  // A key of another form opens no database: it is refused before the folder and its log are made
  // for a start that cannot succeed. A well-formed wrong key is only found out by the open.
  if (!store::valid_key_text(init.key)) return Error::coded(kInitFailed, store::kInvalidKey);

  KOVRA_TRY(const std::filesystem::path data_dir, create_data_dir(init.data_dir));
  logging::start(data_dir);
  logging::event(logging::Level::info,
                 json::Object{{"event", "startup"}, {"version", kRuntimeVersion}, {"protocol", kProtocolVersion}});

  KOVRA_TRY(auto store, open_store(data_dir, init.key));
  init.key.clear();
  // No app is listening yet: the events of the start-up jobs are kept as rows, as recovery keeps
  // its own. The service is not running, so the loop waits for each job, and they run on this
  // thread, as the store's open did, since a hop to the pool and back only waits for two threads.
  auto startup_feed = std::make_shared<store::EventFeed>([](std::span<const json::Object>) {});
  auto opening = std::make_shared<store::Jobs>(store::Jobs{store, startup_feed, {}});
  // A browser switched off before this start stays off: its extension is refused from the first.
  auto read_browser = [](store::Store::Locked& guard) -> Result<bool> { return guard.state().capabilities.browser; };
  auto browser_on = store::run_job_and_wait(opening, store::JobKind::read, std::move(read_browser));
  if (!browser_on) return Error::coded(kInitFailed, browser_on.error().message);
  BrowserStart browser_start(data_dir, init, *browser_on, executor, blocking);
  write_phase("recovering_runs");
  // Children interrupted by the restart report to their parents, so they can be resumed.
  auto recover = [](store::Store::Locked& guard, store::EventFeed& feed) {
    store::RecoveryOptions options;
    options.reconcile_invocations = journal::startup_reconciliation(feed);
    options.collaborators = store::agent_links::with_agent_links(guard, feed);
    return store::recover_at_startup(guard, options);
  };
  auto recovered = store::run_job_and_wait(opening, store::JobKind::plain, std::move(recover));
  if (!recovered) return Error::coded(kInitFailed, recovered.error().message);
  const std::int64_t interrupted = *recovered;
  KOVRA_TRY_VOID(bind_workspace(opening, init));

  // The shell workers are started from this executable; without its path no tool process can run.
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::coded(kInitFailed, ec.message());

  // Leases live in TMPDIR or the account's own temporary folder; recovery removes those a previous
  // runtime left, which makes any worker still running end its command.
  auto leases = tools_shell::processes::lease_folder();
  if (!leases) return Error::coded(kInitFailed, leases.error().message);
  auto recovered_processes = recover_processes(opening, *leases);
  if (recovered_processes.pending) std::fputs(kProcessRecoveryPending.data(), stderr);
  tools_shell::processes::Settings shell;
  shell.worker = executable.string();
  // Sandboxed commands never see the runtime's own state: its database, keys and token files. The
  // runtime starts them only once its own probe of the sandbox succeeded.
  shell.worker_arguments = {"--mask", std::filesystem::weakly_canonical(data_dir, ec).string(),
                            std::string(tools_shell::runner::kSandboxProbed)};
  shell.lease_folder = *leases;
  shell.blocking = blocking;
  shell.clock = async::steady_clock(executor);
  auto services = assemble_services({data_dir, blocking, executor, store, executors.lane});
  auto subsystems = assemble_subsystems(services, executor);
  // The store's lock makes the data folder this process's: a temporary repository in its staging
  // folder is a killed process's, and no inspection of this one has begun.
  skills::remove_stale_fetches(*subsystems->skills);
  // After the account binding, which drops a profile lent to another account.
  auto load_profile = [state = subsystems->device_tools](store::Store::Locked& guard) -> Result<void> {
    KOVRA_TRY_VOID(device_tools::load_profile(guard, *state));
    return device_tools::load_released_runs(guard, *state);
  };
  auto profile_loaded = store::run_job_and_wait(opening, store::JobKind::read, std::move(load_profile));
  if (!profile_loaded) return Error::coded(kInitFailed, profile_loaded.error().message);
  // Delegated calls the last process left open can no longer finish; their answer is settled now.
  auto settle_calls = [](store::Store::Locked& guard) { return device_tools::settle_interrupted(guard); };
  auto settled_calls = store::run_job_and_wait(opening, store::JobKind::transaction, std::move(settle_calls));
  if (!settled_calls) return Error::coded(kInitFailed, settled_calls.error().message);
  if (init.studio_builder) subsystems->studios->builder.set({init.node, *init.studio_builder});
  // An install, uninstall or restore a crash cut short is brought back before any Studio request;
  // what cannot be done now waits for the next start, and this one goes on.
  // The init runs on the request loop's thread, never on one of the executor's, so it may wait here.
  auto reconciling = async::spawn(executor, studios::reconcile_installs(subsystems->studios, services));
  auto joined = reconciling.join_blocking();
  auto reconciled = joined && joined->ok() ? std::move(*joined).value() : Result<void>(rpc::internal_error());
  if (!reconciled) {
    logging::event(logging::Level::warn, json::Object{{"event", "studio_reconcile_deferred"},
                                                      {"detail", logging::redact(reconciled.error().message)}});
  }
  // The process registry's jobs are the services' own, on the pool.
  auto processes = std::make_shared<tools_shell::processes::Processes>(
      std::make_shared<journal::ProcessStore>(services::store_jobs(*services)), std::move(shell),
      std::move(recovered_processes.listed));

  auto read_cursor = [](store::Store::Locked& guard) { return store::event_cursor(guard); };
  auto cursor = store::run_job_and_wait(opening, store::JobKind::read, std::move(read_cursor));
  if (!cursor) return Error::coded(kInitFailed, cursor.error().message);

  auto feeder = store::history_index::start_feeder(store);
  if (!feeder) return Error::coded(kInitFailed, feeder.error().message);

  services->history_index = std::move(*feeder);
  services->processes = std::move(processes);
  services->computer = tools_computer::LocalComputer::make(services->blocking);
  services->interrupted_run_count = static_cast<std::uint64_t>(interrupted < 0 ? 0 : interrupted);
  mcp::install_run_tools(services, subsystems->mcp);
  // Studio cores reach outside services only through this hook of the MCP client.
  studios::install_connection_fetcher(services, subsystems->studios);
  // The browser's two meeting points: the extension's native host and the app's own pane.
  auto browser = browser_start.take();
  if (!browser) return Error::coded(kInitFailed, browser.error().message);
  services->browser = std::move(*browser);
  browser::install_browser_tools(services);
  slot = ServicesSlot{services, subsystems};
  // Last, once the record is in the loop's slot: the Studio core idle reaper, on weak handles so it
  // ends with the services.
  (void)async::spawn(executor, studios::run_idle_reaper(services, subsystems->studios,
                                                  async::steady_clock(executor),
                                                  studios::ReaperTiming::from_environment()));
  services->run_control.update_gate.desktop_update_required.exchange(init.desktop_update_required);
  if (init.files_directory) services->run_control.files_directory.set(std::filesystem::path(*init.files_directory));
  // Last: from here on the remote host may call the runtime's own methods.
  subsystems->remote_host->start(services, init.account_scope);
  // The machine probe a run's grant is described against starts a sandbox once per process: it is
  // taken on the pool now, beside the app's first requests, rather than on the first run's way.
  boost::asio::post(services->blocking, check_sandbox);

  json::Object reply;
  reply["protocol_version"] = kProtocolVersion;
  reply["event_cursor"] = *cursor;
  return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::program
