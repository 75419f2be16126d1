// Recovery of leftover tool processes at start-up.

#include "kovra/runtime/program/process_recovery.hpp"

#include <fcntl.h>

#include <system_error>

namespace kovra::runtime::program {
namespace {

namespace processes = tools_shell::processes;

constexpr std::string_view kRecoveryCode = "process_recovery";

// The record's lease file when it is one of ours, opened first, then removed, which ends any
// worker still running; whether it was still empty tells that the command never started: the
// owner writes the token only once the worker is recorded, and without the file it never will.
// The file stays open: a host shell's reaper may still hold its lock on it.
struct StaleLease {
  Fd file;
  bool unused = false;
};

StaleLease remove_stale_lease(const json::Object& record, const std::filesystem::path& temp_dir) {
  StaleLease out;
  const auto* lease = record.if_contains("lease_path");
  if (lease == nullptr || !lease->is_string()) return out;
  std::filesystem::path path(std::string(lease->get_string()));
  if (path.parent_path() != temp_dir) return out;
  if (!path.filename().string().starts_with("kovra-exec-lease-")) return out;
  out.file = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::error_code ec;
  const bool unused = std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
                      std::filesystem::file_size(path, ec) == 0 && !ec;
  out.unused = std::filesystem::remove(path, ec) && unused;
  return out;
}

// The record's task identity, or why it has none that can be trusted.
Result<std::string> task_unit(const json::Value& payload) {
  const auto* record = payload.if_object();
  const auto* unit = record ? record->if_contains("unit") : nullptr;
  if (unit == nullptr || !unit->is_string()) return Error::coded(kRecoveryCode, "Missing service identity");
  if (!processes::is_task_unit(unit->get_string())) return Error::coded(kRecoveryCode, "Invalid process identity");
  return std::string(unit->get_string());
}

}  // namespace

ProcessRecovery sort_process_records(std::vector<store::ProcessRow> rows, const std::filesystem::path& temp_dir,
                                     std::chrono::milliseconds stop_limit, const async::Clock* clock) {
  // A record that cannot be read does not keep the others' leases alive: each valid one is
  // cleaned up, and the first fault is reported after all of them.
  ProcessRecovery out;
  std::optional<Error> fault;
  bool unconfirmed = false;
  std::vector<store::ProcessRow> named;
  std::vector<processes::Remains> remains;  // per named record
  for (auto& row : rows) {
    auto unit = task_unit(row.payload);
    if (!unit) {
      if (!fault) fault.emplace(std::move(unit).error());
      continue;
    }
    auto lease = remove_stale_lease(row.payload.get_object(), temp_dir);
    auto worker = processes::recorded_worker(row.payload);
    if (!worker && !lease.unused) {
      unconfirmed = true;
      continue;
    }
    row.unit = std::move(*unit);
    named.push_back(std::move(row));
    // A command that never started has no worker to wait for.
    remains.push_back({worker, std::move(lease.file)});
  }
  // The withdrawn leases end the workers still running, and a worker's end the group of its
  // command; they are waited for together.
  const auto gone = processes::await_gone(remains, stop_limit, clock);
  for (std::size_t i = 0; i < named.size(); ++i) {
    auto record = gone[i] ? processes::interrupted_record(named[i].run_id, named[i].unit, named[i].payload)
                          : std::nullopt;
    if (!record) {
      unconfirmed = true;
      continue;
    }
    named[i].status = record->status;
    named[i].payload = processes::archive(named[i].id, *record);
    out.listed.emplace_back(named[i].id, std::move(*record));
    out.ended.push_back(std::move(named[i]));
  }
  if (fault) {
    out.pending.emplace(std::move(*fault));
  } else if (unconfirmed) {
    out.pending.emplace(Error::coded(kRecoveryCode, "Previous process cleanup is unconfirmed"));
  }
  return out;
}

ProcessRecovery recover_processes(std::shared_ptr<store::Jobs> jobs, const std::filesystem::path& temp_dir) {
  auto list = [](store::Store::Locked& store) { return store::live_process_records(store); };
  auto rows = store::run_job_and_wait(jobs, store::JobKind::read, std::move(list));
  if (!rows) return ProcessRecovery{{}, {}, std::move(rows).error()};
  // The wait for the workers holds no lock and no transaction.
  ProcessRecovery out = sort_process_records(std::move(*rows), temp_dir);
  if (out.ended.empty()) return out;
  auto save = [ended = out.ended](store::Store::Locked& store) { return store::save_ended_processes(store, ended); };
  auto saved = store::run_job_and_wait(std::move(jobs), store::JobKind::transaction, std::move(save));
  if (saved) return out;
  // Nothing was saved: every record stays as it was, quarantined.
  return ProcessRecovery{{}, {}, std::move(saved).error()};
}

}  // namespace kovra::runtime::program
