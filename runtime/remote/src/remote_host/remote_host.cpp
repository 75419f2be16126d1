// The remote host record: its creation and start, the accessors of the link and the device key,
// and the session generation that fences stale session and reconnection tasks.

#include "kovra/runtime/remote_host/remote_host.hpp"

#include <atomic>

#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::remote_host {
namespace {

// A process has at most one device-event forwarder, whichever host started first.
std::atomic<bool> device_channel_taken{false};

}  // namespace

// The host has to be owned by a shared_ptr, because `start` hands `weak_from_this()` to the
// forwarder; on an object without an owner that pointer would be empty.
std::shared_ptr<RemoteHost> RemoteHost::make(async::Executor executor, std::shared_ptr<const async::Clock> clock) {
  return std::make_shared<RemoteHost>(std::move(executor), std::move(clock));
}

RemoteHost::RemoteHost(async::Executor executor, std::shared_ptr<const async::Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

void RemoteHost::start(std::weak_ptr<services::RuntimeServices> services, std::optional<std::string> account_scope) {
  {
    std::lock_guard guard(services_lock_);
    // The services of the first start stay; a later start still replaces the account scope below.
    if (!services_) services_ = std::move(services);
  }
  {
    std::lock_guard guard(scope_lock_);
    account_scope_ = std::move(account_scope);
  }
  // The exchange sets the flag and reads its old value in one step, so of two hosts starting at
  // once just one goes on to install the sink and spawn the forwarder.
  if (device_channel_taken.exchange(true)) return;
  async::Queue<DeviceEvent> events;
  // `kind` is only a view, so the event takes its own string: it is popped later by the forwarder,
  // when the caller's text may be gone.
  rpc::set_device_event_sink([events](std::string_view kind, const json::Value& data) {
    events.push(DeviceEvent{std::string(kind), data});
  });
  (void)async::spawn(executor_, forward_device_events(std::move(events), weak_from_this()));
}

Result<std::shared_ptr<const StoredLink>> RemoteHost::current_link() const {
  std::lock_guard guard(link_lock_);
  if (!link_) return Error::coded("remote_unavailable");
  return link_;
}

Result<std::shared_ptr<const remote_relay::DeviceKey>> RemoteHost::identity() const {
  std::lock_guard guard(identity_lock_);
  if (!identity_) return Error::coded("remote_device_unavailable");
  return identity_;
}

Result<std::string> RemoteHost::device_id() const {
  // Until the device key lands with the relay library, no key is ever stored.
  auto key = identity();
  if (!key) return std::move(key).error();
  return Error::coded("remote_device_unavailable");
}

Result<void> RemoteHost::link(host_contract::RemoteLink) { return Error::coded("remote_unavailable"); }

std::optional<std::string> RemoteHost::account_scope() const {
  std::lock_guard guard(scope_lock_);
  return account_scope_;
}

std::shared_ptr<services::RuntimeServices> RemoteHost::services() const {
  std::lock_guard guard(services_lock_);
  if (!services_) return nullptr;
  // Null before the first `start` and also once the runtime services are gone, since the host
  // holds them weakly.
  return services_->lock();
}

void RemoteHost::set_runtime_call(RuntimeCall call) {
  std::lock_guard guard(call_lock_);
  runtime_call_ = std::move(call);
}

async::Task<Result<json::Value>> RemoteHost::call_runtime(std::string method, json::Value params) {
  RuntimeCall call;
  {
    // The callback is copied out under the lock and run after its release; a mutex held across the
    // `co_await` would block `set_runtime_call` and could be unlocked on another thread.
    std::lock_guard guard(call_lock_);
    call = runtime_call_;
  }
  auto live = services();
  if (!call || !live) co_return Error::coded("remote_unavailable");
  auto called = call(std::move(live), std::move(method), std::move(params));
  co_return co_await std::move(called);
}

void RemoteHost::stop() {}

void RemoteHost::ensure_session() {}

bool RemoteHost::is_current(std::uint64_t generation) const {
  std::lock_guard guard(host_lock);
  return generation == state.generation && !state.stopped && !state.closed;
}

void RemoteHost::notify_changed(json::Object status) {
  {
    // The lock covers just the read of `enabled` and is released before the line is written. A
    // `host_enabled` given by the caller is overwritten.
    std::lock_guard guard(host_lock);
    status["host_enabled"] = state.enabled;
  }
  json::Object line;
  line["remote_changed"] = std::move(status);
  rpc::write_line(line);
}

async::Duration backoff_delay(std::uint32_t failures) {
  // The exponent is capped before the shift, as shifting by 64 or more would be undefined. No
  // failures give 1000 ms, four give 16000, and five or more give 32000, cut to 30000.
  const auto shift = failures < 5 ? failures : 5U;
  const auto millis = std::min<std::uint64_t>(std::uint64_t{1000} << shift, 30000);
  return std::chrono::milliseconds(millis);
}

void reconnect_delay(const std::shared_ptr<RemoteHost>&, std::uint64_t, bool) {}

}  // namespace kovra::runtime::remote_host
