// Write previews kept from a call's question to its dispatch.

#include "kovra/runtime/run_host/preview_memo.hpp"

#include <algorithm>

namespace kovra::runtime::run_host {

void PreviewMemo::keep(std::string invocation_id, std::string fingerprint, json::Value preview) {
  std::lock_guard held(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.invocation_id == invocation_id; });
  if (entries_.size() == kKept) entries_.pop_front();
  entries_.push_back(Entry{std::move(invocation_id), std::move(fingerprint), std::move(preview)});
}

std::optional<json::Value> PreviewMemo::take(const std::string& invocation_id, const std::string& fingerprint) {
  std::lock_guard held(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.invocation_id == invocation_id && e.fingerprint == fingerprint;
  });
  if (found == entries_.end()) return std::nullopt;
  json::Value preview = std::move(found->preview);
  entries_.erase(found);
  return preview;
}

}  // namespace kovra::runtime::run_host
