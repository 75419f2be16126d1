#include "kovra/agent_core/kept_projections.hpp"

#include <algorithm>
#include <utility>

namespace kovra::agent_core {
namespace {

std::size_t bytes_of(const planner::ProjectionCache& entry) {
  return static_cast<std::size_t>(agent_types::context::compact_size(entry.projection.messages));
}

}  // namespace

void KeptProjections::keep(planner::ProjectionCache entry) {
  const bool startable = entry.runs && !entry.projection.messages.empty();
  const std::size_t bytes = startable ? bytes_of(entry) : 0;
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.entry.conversation_id == entry.conversation_id; });
  if (it != kept_.end()) {
    bytes_ -= it->bytes;
    kept_.erase(it);
  }
  if (!startable || bytes > kMaxBytes) return;
  while (!kept_.empty() && (kept_.size() >= kMaxConversations || bytes_ + bytes > kMaxBytes)) {
    bytes_ -= kept_.front().bytes;
    kept_.erase(kept_.begin());
  }
  bytes_ += bytes;
  kept_.push_back({std::move(entry), bytes});
}

std::optional<planner::ProjectionCache> KeptProjections::take(std::string_view conversation_id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.entry.conversation_id == conversation_id; });
  if (it == kept_.end()) return std::nullopt;
  std::optional<planner::ProjectionCache> out(std::move(it->entry));
  bytes_ -= it->bytes;
  kept_.erase(it);
  return out;
}

}  // namespace kovra::agent_core
