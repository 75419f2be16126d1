/*
 * Looks up and stores parsed summaries, one per conversation, under a mutex each function takes
 * for itself, so the parse between a miss and `keep` runs unlocked.
 */
#include "summary_parses.hpp"

#include <algorithm>

namespace kovra::runtime::journal {

std::shared_ptr<const ParsedSummary> SummaryParses::find(std::string_view conversation_id,
                                                         const store::SummaryKey& key) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == conversation_id; });
  if (it == kept_.end() || it->second->key != key) return nullptr;
  return it->second;
}

void SummaryParses::keep(std::string conversation_id, std::shared_ptr<const ParsedSummary> parsed) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == conversation_id; });
  // Erasing first moves a replaced conversation to the newest place and frees its slot, so no
  // other is evicted for it.
  if (it != kept_.end()) kept_.erase(it);
  if (kept_.size() >= kConversations) kept_.erase(kept_.begin());
  kept_.emplace_back(std::move(conversation_id), std::move(parsed));
}

}  // namespace kovra::runtime::journal
