// Task-long remembered approvals and the check that lets a remembered call pass.

#include "kovra/runtime/services/task_approvals.hpp"

#include <algorithm>

#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services {
namespace {

bool listed(const std::vector<store::Remembered>& list, const store::Remembered& entry) {
  return std::any_of(list.begin(), list.end(),
                     [&](const store::Remembered& kept) { return store::same_approval(kept, entry); });
}

}  // namespace

void add_for_task(TaskApprovals& table, const ActiveRuns& registry, std::string_view run_id,
                  const std::vector<store::Remembered>& entries) {
  std::lock_guard guard(table.lock);
  std::erase_if(table.runs, [&](const auto& run) { return !registry.runs.contains(run.first); });
  const std::string id(run_id);
  if (!registry.runs.contains(id)) return;
  auto& list = table.runs[id];
  for (const auto& entry : entries) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
  }
}

bool remembered_covered(TaskApprovals& table, const std::vector<store::Remembered>& persistent,
                        std::string_view run_id, const json::Value& action) {
  const auto needs = store::remembered_from_needs(action);
  if (!needs || needs->empty()) return false;
  std::lock_guard guard(table.lock);
  const auto run = table.runs.find(std::string(run_id));
  return std::all_of(needs->begin(), needs->end(), [&](const store::Remembered& need) {
    return listed(persistent, need) || (run != table.runs.end() && listed(run->second, need));
  });
}

}  // namespace kovra::runtime::services
