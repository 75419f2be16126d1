// Task-long remembered approvals.

#include "kovra/runtime/services/task_approvals.hpp"

#include <algorithm>

#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services {

void add_for_task(TaskApprovals& table, const ActiveRuns& registry, std::string_view run_id,
                  const std::vector<store::Remembered>& entries) {
  std::lock_guard guard(table.lock);
  // Each addition first drops the approvals of runs that have left the registry, so lists of ended
  // runs do not pile up.
  std::erase_if(table.runs, [&](const auto& run) { return !registry.runs.contains(run.first); });
  const std::string id(run_id);
  // Checked before the lookup below, which would otherwise create a list for a run that has
  // already ended.
  if (!registry.runs.contains(id)) return;
  auto& list = table.runs[id];
  for (const auto& entry : entries) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  }
}

}  // namespace kovra::runtime::services
