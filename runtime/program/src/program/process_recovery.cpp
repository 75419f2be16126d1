// Recovery of leftover tool processes at start-up.

#include "kovra/runtime/program/process_recovery.hpp"

#include <system_error>

namespace kovra::runtime::program {
namespace {

namespace processes = tools_shell::processes;

Error recovery_error(std::string message) { return Error("process_recovery", std::move(message)); }

void remove_stale_lease(const json::Object& record, const std::filesystem::path& temp_dir) {
  const auto* lease = record.if_contains("lease_path");
  if (lease == nullptr || !lease->is_string()) return;
  std::filesystem::path path(std::string(lease->get_string()));
  if (path.parent_path() != temp_dir) return;
  if (!path.filename().string().starts_with("kovra-exec-lease-")) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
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
  for (auto& row : rows) {
    auto unit = task_unit(row.payload);
    if (!unit) {
      if (!fault) fault = std::move(unit).error();
      continue;
    }
    remove_stale_lease(row.payload.get_object(), temp_dir);
    auto worker = processes::recorded_worker(row.payload);
    if (!worker) {
      unconfirmed = true;
      continue;
    }
    row.unit = std::move(*unit);
    named.push_back(std::move(row));
    workers.push_back(*worker);
  }
  // The withdrawn leases end the workers still running; they are waited for together.
  const auto gone = processes::await_workers_gone(workers, stop_limit);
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
