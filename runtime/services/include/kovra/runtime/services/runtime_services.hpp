#pragma once
// The shared record of a running back end, built once by `runtime.init`: the state database, the
// run-wide coordination and what the methods' services keep. Request tasks hold it by shared
// handle; members change only under their own locks or atomics. It holds only what this layer and
// the ones below define: the subsystems above are made beside it and handed to whoever uses them,
// and what a lower layer needs of them it asks through a port set here at assembly.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_history/worker.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/services/approval_waiters.hpp"
#include "kovra/runtime/services/credentials.hpp"
#include "kovra/runtime/services/native_operation.hpp"
#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/services/task_approvals.hpp"
#include "kovra/runtime/services/update_gate.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools_computer/local_computer.hpp"

namespace kovra::github {
class GithubState;
}

namespace kovra::tools_shell::processes {
class Processes;
}

namespace kovra::runtime::services::browser {
struct BrowserService;
}

namespace kovra::runtime::services {

struct ActiveRun {
  ActiveRun() = default;
  ActiveRun(std::string conversation, async::CancellationToken token)
      : conversation_id(std::move(conversation)), cancellation(std::move(token)) {}

  std::string conversation_id;
  async::CancellationToken cancellation;
  // Cancelled by the run's driver as its last step, once the run is settled.
  async::CancellationToken finished;
  // Set with the cancellation when the person stopped the run.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Set while the run takes inputs and changes; cleared when the run starts to end.
  std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
  // Present once the run used the person's screen; cancelled when the person took it back or that
  // sharing ended. A run uses the computer while it is present and not cancelled.
  std::optional<async::CancellationToken> computer;
  // The MCP tool ids the run's live grant lists, kept by the run's host whenever it opens a grant.
  // Only the registry's entry holds them, read and written under its lock.
  std::vector<std::string> mcp_tools;
};

// Runs in progress, by run id.
struct ActiveRuns {
  std::mutex lock;
  std::map<std::string, ActiveRun> runs;

  // Whether the run is listed now; the caller holds no lock.
  bool registered(const std::string& run_id) {
    std::lock_guard guard(lock);
    return runs.contains(run_id);
  }

  // Records the MCP tools of the grant now in force for the run; a run no longer listed is left.
  void note_mcp_tools(const std::string& run_id, const std::vector<std::string>& tools) {
    std::lock_guard guard(lock);
    const auto entry = runs.find(run_id);
    if (entry != runs.end()) entry->second.mcp_tools = tools;
  }
};

// A value set at most once; later values are dropped.
template <class T>
class OnceSlot {
 public:
  bool set(T value) {
    std::lock_guard guard(lock_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<T> value_;
};

struct RunControl {
  UpdateGate update_gate;
  ActiveRuns active_runs;
  // Requests that are starting work, by request; empty means nothing is starting.
  std::mutex starting_lock;
  std::map<std::string, std::string> starting;
  OnceSlot<std::filesystem::path> files_directory;
};

// What turning a device off in Settings still owes: a disconnect that failed is tried again by the
// next save, so a device that is off never stays connected unnoticed.
struct OwedTeardown {
  std::mutex lock;
  bool computer = false;
  bool browser = false;
};

// The application tools a run may use under a grant (the tools of the person's MCP servers that
// the grant chooses), in the order they are offered.
using ApplicationTools = std::function<std::vector<tools::registry::McpTool>(const protocol::Permissions&)>;

struct RuntimeServices {
  std::filesystem::path data_dir;
  // The blocking pool, where the database jobs and other blocking work run.
  async::Executor blocking;
  // The state database. Tasks reach it only through jobs (`store_jobs`).
  std::shared_ptr<store::Store> store;
  // The job runner over `store`, the one the run journal and the model ports share: jobs run on
  // `blocking`, and the events they publish leave as lines once their transaction committed.
  // Reached through `store_jobs`.
  std::shared_ptr<store::Jobs> jobs;
  // The same runner's jobs on a blocking thread of their own, for the jobs a run start's admission
  // runs while it holds the run-start gate: every other start waits for that gate, so its jobs do
  // not queue behind the admitted runs' own. None: they run as `jobs`. Reached through
  // `admission_jobs`.
  std::shared_ptr<store::Jobs> admission_jobs;
  Credentials credentials;
  // Approvals remembered for the rest of their run's task.
  TaskApprovals task_approvals;
  // The answer slots of the approvals runs wait on.
  ApprovalWaiters approval_waiters;
  std::atomic<std::uint64_t> conversation_changes{0};
  RunControl run_control;
  // Runs start-up recovery found still active.
  std::uint64_t interrupted_run_count = 0;
  // What hosted runs share: the journal, the credentials the model port reads, the device claims,
  // the run-start gate.
  std::shared_ptr<RunHosting> hosting;
  // Received submissions start one at a time: whoever holds the stored permit has the turn.
  async::Notify submission_turn = [] {
    async::Notify turn;
    turn.notify();
    return turn;
  }();
  // One provider's model catalogue as the desktop app lists it, asked through a host call; none
  // until `runtime.init` puts the remote host's in, and then a catalogue that cannot be listed is
  // a failure the caller leaves out.
  std::function<async::Task<Result<json::Array>>(std::string provider)> provider_catalogue;
  // Where runs take their application tools from; none while no MCP server is connected.
  ApplicationTools application_tools;
  // GitHub access: the client, the token-check cache, how the machine's helpers are found.
  std::shared_ptr<kovra::github::GithubState> github;
  // Carries out the MCP tool calls of runs.
  std::shared_ptr<tools::McpCalls> mcp_calls;
  // The browser pane service (its listeners are open from `runtime.init` on) and the calls of the
  // runs' browser tools that go through it.
  std::shared_ptr<browser::BrowserService> browser;
  std::shared_ptr<tools::BrowserCalls> browser_calls;
  // The feeder thread of the conversation history index; dropping it stops the thread.
  std::unique_ptr<agent_history::worker::IndexWorker> history_index;
  // The shell tool's owned-process table, made by `runtime.init`.
  std::shared_ptr<tools_shell::processes::Processes> processes;
  // The person's computer, shared by the native methods and the runs' desktop tools.
  std::shared_ptr<tools_computer::LocalComputer> computer;
  // The token of a `native.connect` still waiting for the person, so a disconnect can end it.
  std::mutex pending_connect_lock;
  std::optional<async::CancellationToken> pending_connect;
  OwedTeardown owed_teardown;
  // The desktop batch acting on the screen now; a run's stop cancels it.
  NativeOperation native_operation;
  // Cancelled at the end of input: the root of the work that no run owns (title requests), so the
  // service can wait for every task it started before the program ends.
  async::CancellationToken shutdown;
};

// The idle check: true when no run is active.
bool lock_service(RunControl& control);

// The runner of every database job of the runtime (`services.jobs`). A job may look at the run
// registry; no one waits for a job, or commits, while holding the registry.
std::shared_ptr<store::Jobs> store_jobs(RuntimeServices& services);
// The runner of the jobs a run start runs while it holds the run-start gate.
std::shared_ptr<store::Jobs> admission_jobs(RuntimeServices& services);

}  // namespace kovra::runtime::services
