// Recovery of leftover tool processes at start-up.

#include "kovra/runtime/program/process_recovery.hpp"

#include <optional>
#include <system_error>

#include "kovra/runtime/store/process_records.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::program {
namespace {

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

}  // namespace

Result<void> recover_process_records(const json::Array& payloads, const std::filesystem::path& temp_dir) {
  // A record that cannot be read does not keep the others' leases alive: each valid one is
  // cleaned up, and the first fault is reported after all of them.
  std::optional<Error> fault;
  for (const auto& payload : payloads) {
    const auto* record = payload.if_object();
    const auto* unit = record ? record->if_contains("unit") : nullptr;
    if (unit == nullptr || !unit->is_string()) {
      if (!fault) fault = recovery_error("Missing service identity");
      continue;
    }
    if (!tools_shell::processes::is_task_unit(unit->get_string())) {
      if (!fault) fault = recovery_error("Invalid process identity");
      continue;
    }
    remove_stale_lease(*record, temp_dir);
  }
  if (fault) return std::move(*fault);
  if (!payloads.empty()) return recovery_error("Previous process cleanup is unconfirmed");
  return {};
}

Result<void> recover_processes(std::shared_ptr<store::Jobs> jobs, const std::filesystem::path& temp_dir) {
  auto list = [](store::Store::Locked& store) { return store::live_process_payloads(store); };
  KOVRA_TRY(const auto payloads, store::run_job_and_wait(std::move(jobs), store::JobKind::read, std::move(list)));
  return recover_process_records(payloads, temp_dir);
}

}  // namespace kovra::runtime::program
