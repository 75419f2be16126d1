// The plan table and its expiry.

#include "kovra/runtime/studios/install_plans.hpp"

#include <system_error>
#include <vector>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/staging.hpp"

namespace kovra::runtime::studios {

// Keeps install plans in a locked table until they are taken or grow too old. Recording adds a
// plan by id, taking removes it and hands it over, and expiry drops old ones along with their
// staging folders. A plan that was taken is no longer subject to expiry, so its folder becomes the
// taker's to remove.
bool plan_expired(async::Instant created, async::Instant now) {
  if (now <= created) return false;
  // A plan exactly kPlanLifetime old is still good; it expires just after.
  return now - created > kPlanLifetime;
}

void expire_plans(PlanTable& table, async::Instant now) {
  std::lock_guard guard(table.lock);
  for (auto it = table.plans.begin(); it != table.plans.end();) {
    if (!plan_expired(it->second.created, now)) {
      ++it;
      continue;
    }
    remove_dir_best_effort(it->second.staging_dir);
    // erase returns the next position, so the iterator is advanced only on the other path.
    it = table.plans.erase(it);
  }
}

void record_plan(PlanTable& table, InstallPlan plan) {
  std::lock_guard guard(table.lock);
  auto id = plan.id;
  table.plans.insert_or_assign(std::move(id), std::move(plan));
}

std::optional<InstallPlan> take_plan(PlanTable& table, const std::string& id) {
  std::lock_guard guard(table.lock);
  auto found = table.plans.find(id);
  if (found == table.plans.end()) return std::nullopt;
  // Finding, moving out and erasing happen under one guard, so two callers cannot both get the
  // same plan.
  InstallPlan plan = std::move(found->second);
  table.plans.erase(found);
  return plan;
}

}  // namespace kovra::runtime::studios
