#pragma once
// The client side of one MCP connection: what it answers when the server asks something, where
// the server's progress notifications go (the running call that owns the progress token, or a
// short list kept for calls still registering), and the flag a tool-list change sets.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/json.hpp"

namespace kovra::tools_mcp {

// The sending end of a call's bounded progress channel. Offers never wait: a full or closed
// channel drops the value.
class ProgressSender {
 public:
  ProgressSender(async::Queue<json::Value> queue, std::size_t capacity)
      : queue_(std::move(queue)), capacity_(capacity) {}
  void offer(json::Value value) const {
    if (queue_.size() >= capacity_) return;
    queue_.push(std::move(value));
  }
  void close() const { queue_.close(); }

 private:
  async::Queue<json::Value> queue_;
  std::size_t capacity_;
};

// A JSON-RPC error the client sends back to the server.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

using ServerAnswer = std::variant<json::Value, RpcError>;
// Takes the answer to one server request; call it once, from any thread.
using ServerReply = std::function<void(ServerAnswer)>;

// Answers requests a server sends with a method this client does not answer itself. An answer may
// take its time (an outside request on the server's behalf): it goes back through `reply` once it
// is ready, and `cancel` fires when the server cancels its request or the connection ends, so the
// work behind it can stop. The reply after a cancellation is dropped.
class ServerRequests {
 public:
  virtual ~ServerRequests() = default;
  virtual void handle(const std::string& connection_id, const std::string& method, const json::Value& params,
                      async::CancellationToken cancel, ServerReply reply) = 0;
};

inline constexpr std::size_t kMaxEarlyNotifications = 32;

struct ProgressState {
  std::size_t pending_registrations = 0;
  std::map<std::string, std::shared_ptr<ProgressSender>> channels;
  std::vector<std::pair<std::string, json::Value>> early_notifications;
};

class ProgressGuard;

// Cheap to copy; every copy shares the same state.
class ClientEvents {
 public:
  ClientEvents() : ClientEvents(std::nullopt) {}
  explicit ClientEvents(std::optional<std::pair<std::string, std::shared_ptr<ServerRequests>>> server_requests);

  // The answer to one server request, a result or an error to send back, given to `reply` at once
  // or, for the requests the handler serves, once it is ready.
  void answer(const std::string& method, const json::Value& params, async::CancellationToken cancel,
              ServerReply reply) const;
  void route_notification(const std::string& method, const json::Value& params) const;

  void begin_registration() const;
  // Ends one pending registration; files `channel` under `key` with the early notifications of
  // that key. An empty key and no channel only gives the pending unit back.
  ProgressGuard register_progress(std::string key, std::shared_ptr<ProgressSender> channel) const;
  void end_registration() const;  // a registration given up (the armed guard's drop)

  bool tools_changed() const { return shared_->tools_changed.load(); }
  bool take_tools_changed() const { return shared_->tools_changed.exchange(false); }
  void mark_tools_changed() const { shared_->tools_changed.store(true); }

  // For tests and the call's own checks.
  ProgressState progress_snapshot() const;

 private:
  friend class ProgressGuard;
  struct Shared {
    std::mutex lock;
    ProgressState progress;
    std::atomic<bool> tools_changed{false};
  };
  std::optional<std::pair<std::string, std::shared_ptr<ServerRequests>>> server_requests_;
  std::shared_ptr<Shared> shared_;
};

// A progress token key: the token's compact JSON text (7 and "7" differ).
std::string token_key(const json::Value& token);

// Removes its key from the channels when dropped.
class ProgressGuard {
 public:
  ProgressGuard() = default;
  ProgressGuard(std::string key, ClientEvents events) : key_(std::move(key)), events_(std::move(events)) {}
  ProgressGuard(ProgressGuard&& other) noexcept : key_(std::move(other.key_)), events_(std::move(other.events_)) {
    other.events_.reset();
  }
  ProgressGuard& operator=(ProgressGuard&& other) noexcept;
  ~ProgressGuard();

 private:
  void release();
  std::string key_;
  std::optional<ClientEvents> events_;
};

// Stands for one pending registration while armed; dropping it armed gives the unit back.
class RegistrationGuard {
 public:
  explicit RegistrationGuard(ClientEvents events) : events_(std::move(events)) { events_.begin_registration(); }
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() {
    if (armed_) events_.end_registration();
  }
  void disarm() { armed_ = false; }

 private:
  ClientEvents events_;
  bool armed_ = true;
};

}  // namespace kovra::tools_mcp
