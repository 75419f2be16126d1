// Server requests, notifications and progress routing of one connection.

#include "kovra/tools_mcp/client_events.hpp"

namespace kovra::tools_mcp {

// Answers the requests a server makes of this client and routes its notifications for one
// connection. Copies share one state through shared_, so a mark or channel set through one copy is
// seen by the others. A progress channel may be registered only after its request has left, so
// begin_registration() must come first: progress arriving in between is held, then replayed by
// register_progress(). Each begin is balanced by either register_progress() or end_registration(),
// and the returned guard removes the channel again.
ClientEvents::ClientEvents(std::optional<std::pair<std::string, std::shared_ptr<ServerRequests>>> server_requests)
    : server_requests_(std::move(server_requests)), shared_(std::make_shared<Shared>()) {}

// JSON text keeps token types apart: the number 7 gives 7, the string gives "7" with its quotes.
std::string token_key(const json::Value& token) { return json::to_string(token); }

// The built-in methods are matched first, so server_requests_ never sees them. Without a handler
// any other method gets -32601, JSON-RPC's "method not found".
void ClientEvents::answer(const std::string& method, const json::Value& params, async::CancellationToken cancel,
                          ServerReply reply) const {
  if (method == "ping") return reply(json::Value(json::Object{}));
  if (method == "sampling/createMessage") return reply(RpcError{-32601, "sampling/createMessage"});
  if (method == "roots/list") {
    json::Object out;
    out["roots"] = json::Array{};
    return reply(json::Value(std::move(out)));
  }
  if (method == "elicitation/create") {
    json::Object out;
    out["action"] = "decline";
    return reply(json::Value(std::move(out)));
  }
  if (server_requests_) {
    return server_requests_->second->handle(server_requests_->first, method, params, std::move(cancel),
                                            std::move(reply));
  }
  reply(RpcError{-32601, method});
}

void ClientEvents::route_notification(const std::string& method, const json::Value& params) const {
  if (method == "notifications/tools/list_changed") {
    mark_tools_changed();
    return;
  }
  if (method != "notifications/progress") return;
  const auto* object = params.if_object();
  const auto* token = object != nullptr ? object->if_contains("progressToken") : nullptr;
  if (token == nullptr) return;
  std::string key = token_key(*token);
  std::lock_guard guard(shared_->lock);
  auto& progress = shared_->progress;
  if (auto it = progress.channels.find(key); it != progress.channels.end()) {
    it->second->offer(params);
    return;
  }
  // Progress for an unknown token is kept only while some registration is pending, and only up to
  // the limit; otherwise it is dropped.
  if (progress.pending_registrations > 0 && progress.early_notifications.size() < kMaxEarlyNotifications) {
    progress.early_notifications.emplace_back(std::move(key), params);
  }
}

void ClientEvents::begin_registration() const {
  std::lock_guard guard(shared_->lock);
  ++shared_->progress.pending_registrations;
}

// For a begun registration that will not register a channel. Once none is pending, nobody can
// claim the held notifications, so they are discarded.
void ClientEvents::end_registration() const {
  std::lock_guard guard(shared_->lock);
  auto& progress = shared_->progress;
  if (progress.pending_registrations > 0) --progress.pending_registrations;
  if (progress.pending_registrations == 0) progress.early_notifications.clear();
}

// Ends one pending registration itself, so end_registration() must not follow. With two pending
// and progress held for tokens 7 and 8, registering 7 replays its entries and keeps those of 8 for
// the other registration. A null channel registers nothing but still yields a guard.
ProgressGuard ClientEvents::register_progress(std::string key, std::shared_ptr<ProgressSender> channel) const {
  {
    std::lock_guard guard(shared_->lock);
    auto& progress = shared_->progress;
    if (progress.pending_registrations > 0) --progress.pending_registrations;
    if (channel) {
      auto& early = progress.early_notifications;
      std::vector<std::pair<std::string, json::Value>> kept;
      for (auto& entry : early) {
        if (entry.first == key) {
          channel->offer(std::move(entry.second));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      early = std::move(kept);
      // Stored under the same lock as the replay, so newer progress cannot overtake the held
      // entries.
      progress.channels[key] = std::move(channel);
    }
    if (progress.pending_registrations == 0) progress.early_notifications.clear();
  }
  return ProgressGuard(std::move(key), *this);
}

ProgressState ClientEvents::progress_snapshot() const {
  std::lock_guard guard(shared_->lock);
  return shared_->progress;
}

ProgressGuard& ProgressGuard::operator=(ProgressGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    events_ = std::move(other.events_);
    // Emptied explicitly, so the moved-from guard's destructor releases nothing.
    other.events_.reset();
  }
  return *this;
}

ProgressGuard::~ProgressGuard() { release(); }

void ProgressGuard::release() {
  if (!events_) return;
  std::shared_ptr<ProgressSender> removed;
  {
    std::lock_guard guard(events_->shared_->lock);
    auto& channels = events_->shared_->progress.channels;
    if (auto it = channels.find(key_); it != channels.end()) {
      // Only taken out of the map here; close() runs after the lock is released, so it cannot hold
      // up or re-enter the routing.
      removed = std::move(it->second);
      channels.erase(it);
    }
  }
  // The channel ends with its last sender: the caller's receiving end sees the end of progress.
  if (removed) removed->close();
  events_.reset();
}

}  // namespace kovra::tools_mcp
