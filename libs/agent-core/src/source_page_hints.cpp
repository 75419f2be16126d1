/*
 * Remembers how many source pages a conversation last needed and suggests one more next time,
 * within fixed bounds; a mutex guards the list.
 */
#include "kovra/agent_core/source_page_hints.hpp"

#include <algorithm>

namespace kovra::agent_core {

std::uint32_t SourcePageHints::pages_for(std::string_view conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(noted_.begin(), noted_.end(),
                               [&](const Noted& n) { return n.conversation_id == conversation_id; });
  if (it == noted_.end()) return kTurnSourcePages;
  const std::size_t wanted = it->pages + 1;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(wanted, kTurnSourcePages, kMostTurnSourcePages));
}

void SourcePageHints::note(std::string_view conversation_id, std::size_t pages) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(noted_.begin(), noted_.end(),
                               [&](const Noted& n) { return n.conversation_id == conversation_id; });
  // Removed before the capacity check, so noting a known conversation again does not push out
  // another one, and its entry moves to the back.
  if (it != noted_.end()) noted_.erase(it);
  if (noted_.size() >= kMaxConversations) noted_.erase(noted_.begin());
  noted_.push_back({std::string(conversation_id), pages});
}

}  // namespace kovra::agent_core
