// The waiters of the agent's previews.

#include "kovra/runtime/studios/preview_waiters.hpp"

#include <utility>

#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

std::shared_ptr<PreviewWait> enter_preview_wait(StudioService& service, const std::string& nonce) {
  auto wait = std::make_shared<PreviewWait>();
  std::lock_guard held(service.previews_lock);
  service.previews.insert_or_assign(nonce, wait);
  return wait;
}

void leave_preview_wait(StudioService& service, std::string_view nonce) {
  std::lock_guard held(service.previews_lock);
  if (auto it = service.previews.find(std::string(nonce)); it != service.previews.end()) service.previews.erase(it);
}

json::Value resolve_preview(StudioService& service, std::string_view nonce, json::Value params) {
  // The answer is set while the lock is held, so a waiter that leaves the map after this sees it:
  // an answer that arrives as the wait ends is not lost.
  std::lock_guard held(service.previews_lock);
  auto it = service.previews.find(std::string(nonce));
  if (it == service.previews.end()) return json::Value(json::Object{});
  auto waiter = std::move(it->second);
  service.previews.erase(it);
  waiter->answer = std::move(params);
  waiter->answered.notify();
  return json::Value(json::Object{});
}

}  // namespace kovra::runtime::studios
