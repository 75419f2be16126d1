#pragma once
// The projection each conversation's last run left, for the first turn of its next run. A run's
// first turn would otherwise read, parse and take again every transcript row after the newest
// summary, all of which the last run already held; starting from what it left, the turn reads
// only the rows written since. Only a projection that is the transcript as paged is kept (see
// ProjectionCache::runs); the planner checks it against the history marks before it trusts it.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kovra/agent_core/planner.hpp"

namespace kovra::agent_core {

class KeptProjections {
 public:
  // Keeps what a run's last turn left in place of the conversation's earlier entry; an entry no
  // other run may start from only drops the earlier one.
  void keep(planner::ProjectionCache entry);
  // The conversation's entry, taken out: one run starts from it at a time.
  std::optional<planner::ProjectionCache> take(std::string_view conversation_id);

 private:
  // Past either bound the entries kept longest go first: a long conversation's projection holds
  // its history up to the model's input budget.
  static constexpr std::size_t kMaxConversations = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  struct Kept {
    planner::ProjectionCache entry;
    std::size_t bytes;
  };

  std::mutex mutex_;
  std::vector<Kept> kept_;  // kept longest ago first
  std::size_t bytes_ = 0;
};

}  // namespace kovra::agent_core
