#pragma once
// The one shared record of this device's remote link in a runtime process: the relay endpoint and
// the device key that `remote.link` gave, the registration lock, the host calls waiting for the
// desktop app, and the state of the host session under the host lock. Every other module of the
// remote layer works on this record; it is made once by `runtime.init` and shared by handle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/controller_state.hpp"

namespace kovra::remote_relay {
class DeviceKey;
}
namespace kovra::runtime::services {
struct RuntimeServices;
}
namespace kovra::runtime::store {
class Store;
}

namespace kovra::runtime::remote_host {

struct HostSocket;  // host_session.hpp
struct PendingHostCall;  // host_calls.hpp

// The relay endpoint as `remote.link` stored it; immutable, replaced whole by the next link.
struct StoredLink {
  std::string origin;  // "http://127.0.0.1:<port>", onto which request paths are joined
  std::string host;    // "127.0.0.1"
  std::uint16_t port = 0;
  crypto::SecretBuffer token;  // sent as the bearer token, never logged
  std::string socket_url;      // as given; only its parsed form was checked
  std::string base;
  std::string name;  // at most 100 Unicode scalar values
  std::string platform;
};

// What the outbox pump and the frame loop keep of the sync with the relay.
struct SyncBookkeeping {
  std::int64_t acknowledged_sequence = 0;
  std::optional<async::Instant> sync_sent_at;  // a `sync` waits for its `synced` while set
  bool reading_outbox = false;
};

// Whether the relay takes resource uploads, as its device list said; asked again each session.
enum class ResourcesFeature { unknown, absent, present };

// What the resource backfill keeps between its passes.
struct BackfillBookkeeping {
  ResourcesFeature feature = ResourcesFeature::unknown;
  bool seeded = false;  // `resources.backfill` succeeded in the current session
  bool running = false;
  std::optional<async::Instant> next_at;  // no pass starts before it
  // Resources (conversation id, resource id) whose stored content failed its check: skipped for
  // the rest of the process, as reading them again would fail the same way.
  std::set<std::pair<std::string, std::string>> failed;
};

// The host state, read and changed only under `RemoteHost::host_lock`, never across a wait.
struct HostState {
  std::uint64_t generation = 0;                // raised by every `stop`
  std::optional<std::uint64_t> pending_start;  // a session task is starting for this generation
  std::shared_ptr<HostSocket> socket;          // held while a session is connected
  bool enabled = false;                        // published as `host_enabled`
  bool stopped = false;
  bool closed = false;  // set by `remote.host.close`; never cleared in the process's life
  bool restored = false;
  bool ready = false;         // the relay's ready frame arrived on the current session
  bool device_tools = false;  // the ready frame announced "device_tools_v1"
  std::uint64_t tools_generation = 0;
  // Cancelling it aborts the reconnection task scheduled last.
  std::optional<async::CancellationToken> reconnect;
  std::uint32_t failure_count = 0;
  std::optional<std::string> last_error;
  std::set<std::string> commands_in_flight;
  // The cloud run of each device-tool item in flight, by item id: only a cancel of that same run
  // reaches the item's call. Not the device tools' `RunningInvocation::cloud_run_id`: this layer
  // reaches them only through `device.tools.cancel`, whose params name the id alone.
  std::map<std::string, std::string> device_item_runs;
  SyncBookkeeping sync;
  BackfillBookkeeping backfill;
};

// The in-process road to the runtime's own methods (`device.tools.suspend`, `remote.configure`, ...).
// The method dispatcher lies above this layer, so `runtime.init` fills it; callers name a fixed
// method, never one taken from a relay frame.
using RuntimeCall = std::function<async::Task<Result<json::Value>>(std::shared_ptr<services::RuntimeServices>,
                                                                   std::string method, json::Value params)>;

// Whether the desktop app may be asked to carry out `method` as a host call. The method table's
// rows say so, and the table lies above this layer, so the program's assembly sets it; none: no
// method.
using HostCallGate = std::function<bool(std::string_view method)>;

class RemoteHost : public std::enable_shared_from_this<RemoteHost> {
 public:
  // `new`: tasks run on `executor`, delays on `clock`.
  static std::shared_ptr<RemoteHost> make(async::Executor executor, std::shared_ptr<const async::Clock> clock);

  RemoteHost(async::Executor executor, std::shared_ptr<const async::Clock> clock);
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  // Keeps the first services handle, replaces the account scope, and starts the device-event
  // forwarder once per process. The host ends with the services' shutdown.
  void start(std::weak_ptr<services::RuntimeServices> services, std::optional<std::string> account_scope);
  // The end of the service: stops the host for good, aborts every reconnection, ends the waiting
  // host calls and the forwarder, so the program can wait for its tasks.
  void end();
  // `remote.link`: checks the endpoint, the socket URL and the identity in order; stores nothing
  // unless all pass. Never contacts the relay nor touches the session.
  Result<void> link(host_contract::RemoteLink params);
  Result<std::shared_ptr<const StoredLink>> current_link() const;
  Result<std::shared_ptr<const remote_relay::DeviceKey>> identity() const;
  Result<std::string> device_id() const;
  // Sets the registered flag when `key` is still the stored key: a link that replaced the key
  // while it was being registered keeps the flag clear for the new one.
  void mark_registered(const std::shared_ptr<const remote_relay::DeviceKey>& key);
  // Clears the registered flag when `key` is still the stored key: the relay answered a request
  // signed with it that it does not know the device, so the next signed request registers again.
  void forget_registration(const std::shared_ptr<const remote_relay::DeviceKey>& key);
  // Clears the registered flag and empties the identity slot (detachment).
  void forget_identity();
  // Fences every session and reconnection task of the current generation; never fails.
  void stop();
  // Starts a host session task unless stopped, closed, starting or connected.
  void ensure_session();
  bool is_current(std::uint64_t generation) const;
  // Writes {"remote_changed": status} with `host_enabled` set to the enabled flag.
  void notify_changed(json::Object status);

  std::optional<std::string> account_scope() const;
  // The live services, or null before `start` or after the service ended.
  std::shared_ptr<services::RuntimeServices> services() const;
  // Whether `remote.host.close` closed the link for the rest of the process's life.
  bool is_closed() const;
  // Whether the host still serves relayed commands: hosting is enabled and the host not stopped.
  bool is_serving() const;
  // The current link's `base`; "remote_unavailable" when no link is stored.
  Result<std::string> link_base() const;
  // The runtime's state database; "remote_unavailable" before `start` or once the services are gone.
  Result<std::shared_ptr<store::Store>> state_store() const;
  void set_runtime_call(RuntimeCall call);
  void set_host_call_gate(HostCallGate gate);
  HostCallGate host_call_gate() const;
  // Calls the runtime's own `method` in process; "remote_unavailable" without live services.
  async::Task<Result<json::Value>> call_runtime(std::string method, json::Value params);

  const async::Executor& executor() const { return executor_; }
  // Where file work runs: the services' blocking pool, or the host's executor without services.
  async::Executor file_pool() const;
  const std::shared_ptr<const async::Clock>& clock() const { return clock_; }

  // The record's shared members: each behind its own lock or atomic, as said.
  // Serialises registration and detachment.
  async::AsyncMutex registration_lock;
  std::atomic<bool> registered{false};
  // The host calls waiting for `host.call.resolve`, by nonce.
  mutable std::mutex pending_lock;
  std::map<std::string, std::shared_ptr<PendingHostCall>> pending_host_calls;
  // The host lock and what it guards.
  mutable std::mutex host_lock;
  HostState state;
  // Serialises the changes of this device's lent tools.
  async::AsyncMutex tools_lock;
  // Numbers the sockets host sessions open.
  std::atomic<std::uint64_t> connection_counter{0};
  // The controller's state and the resource transfers in flight, each under its own lock.
  mutable std::mutex controller_lock;
  ControllerState controller;
  ResourceFlights flights;
  // At most two resource transfers at a time.
  std::shared_ptr<TransferPermits> transfer_permits = std::make_shared<TransferPermits>(2);
  // Relayed commands are carried out one at a time, in the order they reach it ("run.cancel" and
  // "agent.stop" never wait for it). Held across host calls; released before the receipt frame.
  async::AsyncMutex command_lock;
  // Cancelled by `end`; every task of the host ends with it.
  async::CancellationToken ended;

 private:
  void replace_identity(std::shared_ptr<const remote_relay::DeviceKey> key);
  // Under the identity lock, so a link that replaces the key meanwhile keeps its own state.
  void set_registered_if_stored(const remote_relay::DeviceKey& key, bool value);
  static async::Task<void> suspend_tools(std::shared_ptr<RemoteHost> host, json::Object params);

  async::Executor executor_;
  std::shared_ptr<const async::Clock> clock_;
  mutable std::mutex link_lock_;
  std::shared_ptr<const StoredLink> link_;
  mutable std::mutex identity_lock_;
  std::shared_ptr<const remote_relay::DeviceKey> identity_;
  mutable std::mutex services_lock_;
  std::optional<std::weak_ptr<services::RuntimeServices>> services_;
  mutable std::mutex scope_lock_;
  std::optional<std::string> account_scope_;
  mutable std::mutex call_lock_;
  RuntimeCall runtime_call_;
  HostCallGate host_call_gate_;
  std::mutex end_lock_;
  std::function<void()> close_device_events_;  // set when this host started the forwarder
  async::CancelRegistration shutdown_watch_;
};

// Schedules the next session attempt of generation `generation` after the back-off delay (plus up
// to 510 ms with `jitter`, after a lost socket); raises the failure count.
void reconnect_delay(const std::shared_ptr<RemoteHost>& host, std::uint64_t generation, bool jitter);

// The base back-off of the attempt after `failures` failed ones: 1, 2, 4, 8, 16, then 30 s (the
// link limits' back-off cap).
async::Duration backoff_delay(std::uint32_t failures);

}  // namespace kovra::runtime::remote_host
