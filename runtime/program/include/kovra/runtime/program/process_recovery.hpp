#pragma once
// What start-up does with tool processes a previous runtime left running: it removes their stale
// lease files, which ends any worker still running, and confirms each worker gone, and with it
// every process of a command of the account's own shell: its reaper ends them all when the worker
// dies, in the group or not, and lets go of its lock on the lease only once none is left. A confirmed
// record is saved interrupted, with every hold of its settled run released once no other process
// of that run remains, in one transaction, and listed again by the new process table; the others
// stay quarantined. It never fails the start; the caller says the resources stay quarantined.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::program {

// How long a worker still running at start-up gets to end once its lease is withdrawn.
inline constexpr auto kWorkerStopLimit = std::chrono::seconds(12);

struct ProcessRecovery {
  // The records whose workers are confirmed gone, as they are saved: status "interrupted".
  std::vector<store::ProcessRow> ended;
  // The same records as the new process table lists them.
  std::vector<std::pair<std::string, tools_shell::processes::Process>> listed;
  // Why the other records stay quarantined: the first of "Missing service identity" and
  // "Invalid process identity", else "Previous process cleanup is unconfirmed", or the database's
  // failure. None when nothing stays.
  std::optional<Error> pending;
};

// Checks the leftover records in order, removes the lease file of each valid one whose file lies
// directly in `temp_dir` and is named `kovra-exec-lease-...`, then waits up to `stop_limit` for
// the workers they name, and the command groups whose reapers still hold those files, to be gone
// (on `clock`, the steady clock when there is none). Writes nothing.
ProcessRecovery sort_process_records(std::vector<store::ProcessRow> rows, const std::filesystem::path& temp_dir,
                                     std::chrono::milliseconds stop_limit = kWorkerStopLimit,
                                     const async::Clock* clock = nullptr);

// The same over the store's records (running or cleanup_unconfirmed), read by one job the caller
// waits for; the confirmed ones are saved by another, in one transaction, after the wait.
ProcessRecovery recover_processes(std::shared_ptr<store::Jobs> jobs, const std::filesystem::path& temp_dir);

}  // namespace kovra::runtime::program
