#pragma once
// The owned-process table: every command the shell tool starts, keyed by its process id, with
// the run that started it, its task identity, status, collected output, execution lease and
// cancellation token; its durable copy goes through a `ProcessStore`. Here too are the table's
// operations: the start of a command, the status read, input, the list, the stop of one process
// and of a run's processes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/permissions.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_files/workspace.hpp"
#include "kovra/tools_files/shell_config.hpp"

namespace kovra::tools_shell::processes {

inline constexpr std::size_t kMaxActive = 16;
inline constexpr std::size_t kMaxRecords = 100;
inline constexpr std::size_t kOutputCap = 2'000'000;
inline constexpr std::uint64_t kWindow = 64000;
inline constexpr std::string_view kLeasePrefix = "kovra-exec-lease-";
inline constexpr std::string_view kUnitPrefix = "kovra-task-";
inline constexpr std::string_view kJournalFailureLine =
    "Process journal unavailable; stopping runtime to preserve recovery evidence.\n";
inline constexpr std::string_view kRunStopUnconfirmed =
    "Chưa xác nhận dừng đủ tiến trình; cần ngắt runtime và đối chiếu.";
// What a record of a previous runtime's process says once its end is confirmed at start-up: the
// command is not run again on its own.
inline constexpr std::string_view kInterruptedNote = "Không tự phát lại lệnh sau restart.";
inline constexpr std::string_view kInterrupted = "interrupted";

// Where process records are kept.
class ProcessStore {
 public:
  virtual ~ProcessStore() = default;
  // The read-only resource folders a sandboxed command of the run may read.
  virtual async::Task<Result<std::vector<tools_common::process::ReadOnlyResource>>> skill_resources(
      std::string run_id) = 0;
  // Inserts the process's row or replaces its status and payload.
  virtual async::Task<Result<void>> save(std::string run_id, std::string id, std::string unit, std::string status,
                                         json::Value payload) = 0;
  // The payloads of the rows whose status is "running" or "cleanup_unconfirmed".
  virtual async::Task<Result<json::Array>> active_records() = 0;
};

// The worker process of a command as the kernel knows it: a reused pid has another start time.
struct WorkerIdentity {
  std::int64_t pid = 0;
  std::uint64_t start_us = 0;
};

// Whether two readings of a process's start are of one process: the boot time they derive from
// may move by a second between reads.
bool same_start(std::uint64_t read_us, std::uint64_t recorded_us);
// What may still run of a command a previous runtime started: its worker, and its lease file,
// opened before the lease is removed. The reaper of a command of the account's own shell leads
// the command's process group and keeps a read lock on that file while it lives, so the lock
// tells whether the group may still run, and which group it is.
struct Remains {
  std::optional<WorkerIdentity> worker;
  Fd lease;
  // The lease file may be there but could not be opened (no descriptor left, say): whether a
  // reaper still holds it cannot be told, and nothing of the command is known to be gone.
  bool lease_unknown = false;
  // The group the worker leads, where what it starts stays until it runs: known for a command of
  // this runtime's own, once its worker is started.
  std::optional<pid_t> group{};
};

// Opens the lease file at `path` into `remains`, to be followed once the lease is removed: no file
// leaves nothing to follow, any other failure leaves the lease unknown. True when it is open.
bool follow_lease(Remains& remains, const std::string& path);

// Whether what the worker runs is gone, as the lease tells: no lock left on it, and no live process
// left in the group of the lock's last holder, which `holder` remembers from one look to the next.
// Never gone when the lease is unknown; gone when there is no lease to follow.
bool lease_released(const Remains& remains, std::optional<pid_t>& holder);

// Waits, checking every 20 ms, until nothing of each runs or `limit` passed; answers for each
// whether it is gone: its worker gone, no live process left in the worker's group when it is
// known, and its lease released. One whose lease is unknown is never gone, and not waited
// for. The time is `clock`'s, a clock a test moves by hand, or the steady clock's when there is
// none; the calling thread blocks.
std::vector<bool> await_gone(const std::vector<Remains>& remains, std::chrono::milliseconds limit,
                             const async::Clock* clock = nullptr);

// One owned process. Held by the table; readers copy what they need under the table's lock.
struct Process {
  std::shared_ptr<Fd> input;  // the worker's standard input while it accepts input
  std::string run_id;
  std::string unit;
  std::string status;
  std::string output;
  bool log_truncated = false;
  std::optional<std::int32_t> exit_code;
  bool preview = false;
  std::optional<std::string> command_preview;
  std::string lease_path;
  bool isolated_process = false;
  std::optional<WorkerIdentity> worker;  // known once the worker started
  std::optional<std::string> note;
  async::CancellationToken cancel;
  async::Instant saved_at{};  // when the record was last written
};

bool is_active(std::string_view status);
// "kovra-task-" and 32 hexadecimal digits.
bool is_task_unit(std::string_view unit);

// The status record at `offset`: a window of at most 64000 bytes of output.
json::Value snapshot(std::string_view id, const Process& record, std::uint64_t offset);
// The status record at 0 with the whole output, the command preview, the lease path and the
// isolation flag: the stored payload.
json::Value archive(std::string_view id, const Process& record);
// The record of a process a previous runtime started, from its stored payload, with its end
// confirmed: status "interrupted" and the note that it is not run again. None when the payload is
// not an object.
std::optional<Process> interrupted_record(std::string_view run_id, std::string_view unit, const json::Value& payload);
// The worker a stored payload names; none when it names none (written before its worker started).
std::optional<WorkerIdentity> recorded_worker(const json::Value& payload);
// The record, or the rejection "process_not_found" / "process_wrong_run".
Result<const Process*> owned_process(const Process* record, std::string_view run_id);
// Deletes the lease file; every failure is ignored.
void cleanup_lease(const std::string& path);
// TMPDIR when set, else the account's temporary folder.
Result<std::string> lease_folder();

// The table's settings.
struct Settings {
  std::string worker;                          // the program started in its --shell-worker mode
  std::vector<std::string> worker_arguments;   // further arguments after the configuration
  std::string lease_folder;                    // where lease files are made
  async::Executor blocking;                    // the blocking pool
  std::shared_ptr<const async::Clock> clock;   // measures the waits
  std::chrono::milliseconds save_interval{250};
  // Called when a record cannot be persisted; the default writes the line and ends the process
  // with status 74.
  std::function<void()> journal_failed;
};

// The handle of a table; copies share the map and the store.
class Processes {
 public:
  // `ended` are records of processes that ended before the table was made (a previous runtime's,
  // confirmed gone at start-up), listed like any other; the newest 100 are kept.
  Processes(std::shared_ptr<ProcessStore> store, Settings settings,
            std::vector<std::pair<std::string, Process>> ended = {});

  const Settings& settings() const { return shared_->settings; }
  const std::shared_ptr<ProcessStore>& store() const { return shared_->store; }

  // Every record's status record at the end of its output, in insertion order.
  async::Task<json::Array> list() const;
  // Withdraws the lease, cancels, waits up to 12 s for a confirmed end; {cancelling, id}.
  async::Task<Result<json::Value>> stop(std::string id, std::optional<std::string> run_id) const;
  // Stops every active process of the run (of every run without one), previews kept on request.
  async::Task<Result<void>> stop_run(std::optional<std::string> run_id, bool keep_previews) const;
  // Whether `stop_run` with these arguments would find a process to stop.
  async::Task<bool> has_active(std::optional<std::string> run_id, bool keep_previews) const;
  // The record's command preview when it belongs to `run_id`; none otherwise.
  async::Task<std::optional<std::string>> command_of(std::string id, std::string run_id) const;
  // The process's status record (without output) once it no longer runs: ended, its end confirmed
  // ("exited", "cancelled", "failed") or not ("cleanup_unconfirmed"), as stored. Waits as long as
  // it runs; none when the table holds no such record.
  async::Task<std::optional<json::Value>> ended(std::string id) const;

  // Internal state, shared by the table's operations.
  struct Shared {
    std::shared_ptr<ProcessStore> store;
    Settings settings;
    async::AsyncMutex lock;
    std::vector<std::pair<std::string, Process>> records;  // insertion order
    std::size_t reserved = 0;  // admitted starts not yet inserted
    async::Broadcast left_running;  // told once a record's new status is stored, when it is not "running"
    Process* find(std::string_view id);
  };
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The run's grant as the start reads it.
struct ShellGrant {
  tools_common::permissions::ShellMode shell = tools_common::permissions::ShellMode::disabled;
  bool network = false;
  bool keep_preview = false;
  bool available = false;  // Permissions::shell_available under this machine
};

// The body of `exec`: the limit refusal, the preflight refusal, or the new process's status
// record within 2 s; JournalUnavailable when the record cannot be saved.
async::Task<Result<json::Value>> start(Processes processes, std::string run_id, ShellGrant grant, json::Value arguments,
                                       std::shared_ptr<const tools_files::Workspace> workspace);
// The status record of the run's process from `offset`, or the rejection.
async::Task<Result<json::Value>> owned_process_lookup(Processes processes, std::string run_id, std::string id,
                                                      std::uint64_t offset);
// Sends `text` to the process's input within 5 s: {sent: true} or an "uncertain" answer.
async::Task<Result<json::Value>> send_input(Processes processes, std::string run_id, std::string id, std::string text);

// Starts the supervision of a registered record (spawned by the start). The lease file exists
// empty: it gets its token once the worker's identity is recorded.
async::Task<void> supervise(Processes processes, std::string id, std::vector<std::string> argv, std::string lease_path,
                            std::string lease_token, async::CancellationToken cancel, std::uint64_t timeout_seconds);

}  // namespace kovra::tools_shell::processes
