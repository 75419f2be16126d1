// Recovery of leftover tool processes at start-up.

#include "kovra/runtime/program/process_recovery.hpp"

#include <system_error>

namespace kovra::runtime::program {
namespace {

namespace processes = tools_shell::processes;

Error recovery_error(std::string message) { return Error("process_recovery", std::move(message)); }

// Removes the record's lease file when it is one of ours; answers whether it was still empty: the
// owner writes the token only once the worker is recorded, so the command never started, and
// without the file it never will.
bool remove_stale_lease(const json::Object& record, const std::filesystem::path& temp_dir) {
  const auto* lease = record.if_contains("lease_path");
  if (lease == nullptr || !lease->is_string()) return false;
  std::filesystem::path path(std::string(lease->get_string()));
  if (path.parent_path() != temp_dir) return false;
  if (!path.filename().string().starts_with("kovra-exec-lease-")) return false;
  std::error_code ec;
  const bool unused = std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
                      std::filesystem::file_size(path, ec) == 0 && !ec;
  return std::filesystem::remove(path, ec) && unused;
}

// The record's task identity, or why it has none that can be trusted.
Result<std::string> task_unit(const json::Value& payload) {
  const auto* record = payload.if_object();
  const auto* unit = record ? record->if_contains("unit") : nullptr;
  if (unit == nullptr || !unit->is_string()) return recovery_error("Missing service identity");
  if (!processes::is_task_unit(unit->get_string())) return recovery_error("Invalid process identity");
  return std::string(unit->get_string());
}

}  // namespace

ProcessRecovery sort_process_records(std::vector<store::ProcessRow> rows, const std::filesystem::path& temp_dir,
                                     std::chrono::milliseconds stop_limit) {
  // A record that cannot be read does not keep the others' leases alive: each valid one is
  // cleaned up, and the first fault is reported after all of them.
  ProcessRecovery out;
  std::optional<Error> fault;
  bool unconfirmed = false;
  std::vector<store::ProcessRow> named;
  std::vector<processes::WorkerIdentity> workers;
  std::vector<std::optional<std::size_t>> worker_of;  // per named record: its worker's place
  for (auto& row : rows) {
    auto unit = task_unit(row.payload);
    if (!unit) {
      if (!fault) fault = std::move(unit).error();
      continue;
    }
    const bool never_started = remove_stale_lease(row.payload.get_object(), temp_dir);
    auto worker = processes::recorded_worker(row.payload);
    if (!worker && !never_started) {
      unconfirmed = true;
      continue;
    }
    row.unit = std::move(*unit);
    named.push_back(std::move(row));
    // A command that never started has no worker to wait for.
    worker_of.push_back(worker ? std::optional<std::size_t>(workers.size()) : std::nullopt);
    if (worker) workers.push_back(*worker);
  }
  // The withdrawn leases end the workers still running; they are waited for together.
  const auto gone = processes::await_workers_gone(workers, stop_limit);
  for (std::size_t i = 0; i < named.size(); ++i) {
    const bool ended = !worker_of[i] || gone[*worker_of[i]];
    auto record = ended ? processes::interrupted_record(named[i].run_id, named[i].unit, named[i].payload)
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
    out.pending = std::move(fault);
  } else if (unconfirmed) {
    out.pending = recovery_error("Previous process cleanup is unconfirmed");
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
