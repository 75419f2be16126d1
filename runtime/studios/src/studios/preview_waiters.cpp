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

namespace {

// The waiter of `nonce`, taken out of the map; the caller holds the map's lock.
std::shared_ptr<PreviewWait> take_waiter(StudioService& service, std::string_view nonce) {
  auto it = service.previews.find(std::string(nonce));
  if (it == service.previews.end()) return nullptr;
  auto waiter = std::move(it->second);
  service.previews.erase(it);
  return waiter;
}

}  // namespace

json::Value resolve_preview(StudioService& service, std::string_view nonce, json::Value params) {
  // The answer is set while the lock is held, so a waiter that leaves the map after this sees it:
  // an answer that arrives as the wait ends is not lost.
  std::lock_guard held(service.previews_lock);
  auto waiter = take_waiter(service, nonce);
  if (waiter == nullptr) return json::Value(json::Object{});
  waiter->answer = std::move(params);
  waiter->answered.notify();
  return json::Value(json::Object{});
}

void refuse_preview(StudioService& service, const json::Value& params) {
  const auto* nonce = json::member(params, "nonce");
  if (nonce == nullptr || !nonce->is_string()) return;
  std::lock_guard held(service.previews_lock);
  auto waiter = take_waiter(service, nonce->get_string());
  if (waiter == nullptr) return;
  waiter->refused = true;
  waiter->answered.notify();
}

}  // namespace kovra::runtime::studios
