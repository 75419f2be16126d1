#pragma once
// Approvals the person asked to remember for the rest of a task: in memory, one list per run, lost
// with the process. A run's list goes once the run has left the registry and any run remembers
// something again.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/runtime/store/remembered.hpp"

namespace kovra::runtime::services {

struct ActiveRuns;

struct TaskApprovals {
  std::mutex lock;
  std::map<std::string, std::vector<store::Remembered>> runs;
};

// Adds the entries to the run's list, when the run is still registered; an entry equal in all its
// fields to one already there is skipped. The caller holds the registry's lock.
void add_for_task(TaskApprovals& table, const ActiveRuns& registry, std::string_view run_id,
                  const std::vector<store::Remembered>& entries);

}  // namespace kovra::runtime::services
