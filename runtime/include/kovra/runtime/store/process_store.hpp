#pragma once
// The runtime's side of the shell tool's process bookkeeping: the rows of `process_records` that
// say, after a crash, which command processes of runs may still be alive, and the run's active
// skills written out for a sandboxed command to read. Every operation takes the store's mutex for
// its whole length, so it is called from the blocking pool, never from a task's own thread.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kSkillMaterializationUnavailable = "skill_materialization_unavailable";

class ProcessStore {
 public:
  explicit ProcessStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // The run's active skills written under "skill-runtime" beside the database, one folder each,
  // in the order they were written.
  Result<std::vector<std::filesystem::path>> skill_folders(std::string_view run_id) const;
  // Records a process when it starts and on every change of its status.
  Result<void> save(std::string_view run_id, std::string_view id, std::string_view unit, std::string_view status,
                    const json::Value& payload) const;
  // The payloads of the processes that may still be alive.
  Result<json::Array> active_records() const;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace kovra::runtime::store
