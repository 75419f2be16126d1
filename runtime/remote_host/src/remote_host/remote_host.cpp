// The remote host record: its creation and start, the accessors of the link and the device key,
// and the session generation that fences stale session and reconnection tasks.

#include "kovra/runtime/remote_host/remote_host.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kovra/base/crypto.hpp"
#include "kovra/remote_relay/device_key.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/link_limits.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::remote_host {
namespace {

// A process has at most one device-event forwarder at a time: that of the host that started first,
// until that host ends.
std::atomic<bool> device_channel_taken{false};

}  // namespace

std::shared_ptr<RemoteHost> RemoteHost::make(async::Executor executor, std::shared_ptr<const async::Clock> clock) {
  return std::make_shared<RemoteHost>(std::move(executor), std::move(clock));
}

RemoteHost::RemoteHost(async::Executor executor, std::shared_ptr<const async::Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

void RemoteHost::start(std::weak_ptr<services::RuntimeServices> services, std::optional<std::string> account_scope) {
  {
    std::lock_guard guard(services_lock_);
    if (!services_) services_ = std::move(services);
  }
  {
    std::lock_guard guard(scope_lock_);
    account_scope_ = std::move(account_scope);
  }
  if (auto live = this->services()) {
    std::lock_guard guard(end_lock_);
    shutdown_watch_ = live->shutdown.on_cancel([weak = weak_from_this()] {
      if (auto host = weak.lock()) host->end();
    });
  }
  if (device_channel_taken.exchange(true)) return;
  async::Queue<DeviceEvent> events;
  rpc::set_device_event_sink([events](std::string_view kind, const json::Value& data) {
    events.push(DeviceEvent{std::string(kind), data});
  });
  {
    std::lock_guard guard(end_lock_);
    close_device_events_ = [events] { events.close(); };
  }
  (void)async::spawn(executor_, forward_device_events(std::move(events), weak_from_this()));
}

void RemoteHost::end() {
  ended.cancel();
  stop();
  std::function<void()> close;
  {
    std::lock_guard guard(end_lock_);
    close = std::move(close_device_events_);
  }
  if (!close) return;
  // The sink goes first, so no event is queued once the channel is closed; then a host of a later
  // runtime in this process may take the channel again.
  rpc::set_device_event_sink({});
  close();
  device_channel_taken.store(false);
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


std::optional<std::string> RemoteHost::account_scope() const {
  std::lock_guard guard(scope_lock_);
  return account_scope_;
}

std::shared_ptr<services::RuntimeServices> RemoteHost::services() const {
  std::lock_guard guard(services_lock_);
  if (!services_) return nullptr;
  return services_->lock();
}

bool RemoteHost::is_closed() const {
  std::lock_guard guard(host_lock);
  return state.closed;
}

async::Executor RemoteHost::file_pool() const {
  const auto live = services();
  return live && live->blocking ? live->blocking : executor_;
}

bool RemoteHost::is_serving() const {
  std::lock_guard guard(host_lock);
  return state.enabled && !state.stopped;
}

Result<std::string> RemoteHost::link_base() const {
  KOVRA_TRY(const auto link, current_link());
  return link->base;
}

Result<std::shared_ptr<store::Store>> RemoteHost::state_store() const {
  auto live = services();
  if (!live || !live->store) return Error::coded("remote_unavailable");
  return live->store;
}

void RemoteHost::set_runtime_call(RuntimeCall call) {
  std::lock_guard guard(call_lock_);
  runtime_call_ = std::move(call);
}

void RemoteHost::set_host_call_gate(HostCallGate gate) {
  std::lock_guard guard(call_lock_);
  host_call_gate_ = std::move(gate);
}

HostCallGate RemoteHost::host_call_gate() const {
  std::lock_guard guard(call_lock_);
  return host_call_gate_;
}

async::Task<Result<json::Value>> RemoteHost::call_runtime(std::string method, json::Value params) {
  RuntimeCall call;
  {
    std::lock_guard guard(call_lock_);
    call = runtime_call_;
  }
  auto live = services();
  if (!call || !live) co_return Error::coded("remote_unavailable");
  auto called = call(std::move(live), std::move(method), std::move(params));
  co_return co_await std::move(called);
}

void RemoteHost::stop() {
  bool suspend = false;
  std::uint64_t tools_generation = 0;
  std::optional<async::CancellationToken> reconnect;
  std::shared_ptr<HostSocket> socket;
  {
    std::lock_guard guard(host_lock);
    suspend = state.ready && state.device_tools;
    tools_generation = state.tools_generation;
    ++state.generation;
    state.stopped = true;
    state.ready = false;
    state.device_tools = false;
    state.sync.sync_sent_at.reset();
    reconnect = std::exchange(state.reconnect, std::nullopt);
    socket = std::move(state.socket);
    state.commands_in_flight.clear();
    state.device_item_runs.clear();
  }
  // Both were taken out in the hold above, so no later step can reach them; their cancellation
  // callbacks run here, outside the host lock.
  if (reconnect) reconnect->cancel();
  if (socket) socket->cancel.cancel();
  if (!suspend || services() == nullptr) return;
  json::Object params;
  params["generation"] = tools_generation;
  (void)async::spawn(executor_, suspend_tools(shared_from_this(), std::move(params)));
}

async::Task<void> RemoteHost::suspend_tools(std::shared_ptr<RemoteHost> host, json::Object params) {
  // Its answer changes nothing here: the lent tools are bound again by the next ready frame.
  auto called = host->call_runtime("device.tools.suspend", json::Value(std::move(params)));
  (void)co_await std::move(called);
}

void RemoteHost::ensure_session() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(host_lock);
    if (state.stopped || state.closed || state.pending_start || state.socket || ended.is_cancelled()) return;
    state.pending_start = state.generation;
    generation = state.generation;
  }
  (void)async::spawn(executor_, run_session(shared_from_this(), generation));
}

bool RemoteHost::is_current(std::uint64_t generation) const {
  std::lock_guard guard(host_lock);
  return generation == state.generation && !state.stopped && !state.closed;
}

void RemoteHost::notify_changed(json::Object status) {
  {
    std::lock_guard guard(host_lock);
    status["host_enabled"] = state.enabled;
  }
  json::Object line;
  line["remote_changed"] = std::move(status);
  rpc::write_line(line);
}

async::Duration backoff_delay(std::uint32_t failures) {
  const auto shift = failures < 5 ? failures : 5U;
  const auto cap = static_cast<std::uint64_t>(link_limits().backoff_cap.count());
  const auto millis = std::min<std::uint64_t>(std::uint64_t{1000} << shift, cap);
  return std::chrono::milliseconds(millis);
}

namespace {

// Up to 510 ms, so that devices that lost the relay together do not come back together.
async::Duration jitter_delay() {
  std::array<unsigned char, 16> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", drawn.error().message.c_str());
    std::abort();
  }
  return std::chrono::milliseconds(2 * static_cast<int>(bytes.back()));
}

async::Task<void> reconnect_after(std::shared_ptr<RemoteHost> host, std::uint64_t generation, async::Duration delay,
                                  async::CancellationToken aborted) {
  auto sleeping = async::sleep_for(host->clock(), delay, aborted);
  if (!co_await std::move(sleeping)) co_return;
  if (host->is_current(generation)) host->ensure_session();
}

}  // namespace

void reconnect_delay(const std::shared_ptr<RemoteHost>& host, std::uint64_t generation, bool jitter) {
  async::CancellationToken aborted = host->ended.child();
  async::Duration delay{};
  {
    std::lock_guard guard(host->host_lock);
    if (host->state.stopped || host->state.closed) return;
    delay = backoff_delay(host->state.failure_count);
    if (jitter) delay += jitter_delay();
    ++host->state.failure_count;
    // A task stored before runs on: its own generation check decides whether it still starts one.
    host->state.reconnect = aborted;
  }
  (void)async::spawn(host->executor(), reconnect_after(host, generation, delay, aborted));
}

}  // namespace kovra::runtime::remote_host
