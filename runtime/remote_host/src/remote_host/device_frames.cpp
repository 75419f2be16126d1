// The device-tool frames of the host socket and the relay's copy of the tool profile.
//
// A receipt or fault is bound to the socket and the relay generation its item arrived under: one
// produced after a reconnect is dropped, and the relay's next copy of the item is answered from
// the invocation the device tools recorded.

#include "kovra/runtime/remote_host/device_frames.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::remote_host {
namespace {

// What one item's task needs, all taken when the item arrived.
struct DeviceToolTask {
  std::string key;  // "device:" + id, in the in-flight set while the task runs
  std::string id;
  json::Value item;
  std::uint64_t connection = 0;
  std::uint64_t relay_generation = 0;
  bool receipts = false;  // the relay announced "device_receipt_v1"
  json::Value fingerprint;
};

// True only for the JSON value true.
bool frame_flag(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

std::string item_id(const json::Value& item) {
  const auto* id = json::member(item, "id");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

// A runtime call whose outcome nobody waits for.
async::Task<void> call_and_drop(std::shared_ptr<RemoteHost> host, std::string method, json::Value params) {
  auto calling = host->call_runtime(std::move(method), std::move(params));
  (void)co_await std::move(calling);
}

void spawn_call(const std::shared_ptr<RemoteHost>& host, std::string method, json::Value params) {
  (void)async::spawn(host->executor(), call_and_drop(host, std::move(method), std::move(params)));
}

void device_receipt_frame(RemoteHost& host, const DeviceToolTask& task, json::Value result) {
  if (result.is_null()) return;
  json::Object frame;
  frame["type"] = "device_tool_receipt";
  frame["id"] = task.id;
  if (task.receipts) {
    frame["fingerprint"] = task.fingerprint;
  } else if (auto* receipt = result.if_object()) {
    // A relay without fingerprinted receipts does not know the execution record.
    receipt->erase("execution");
  }
  frame["receipt"] = std::move(result);
  send_frame_if_current(host, task.connection, task.relay_generation, frame);
}

async::Task<void> run_device_tool(std::shared_ptr<RemoteHost> host, DeviceToolTask task) {
  const bool reconcile_only = frame_flag(json::member(task.item, "reconcile_only"));
  auto running = host->call_runtime(reconcile_only ? "device.tools.reconcile" : "device.tools.execute", task.item);
  auto ran = co_await std::move(running);
  if (ran) {
    device_receipt_frame(*host, task, std::move(*ran));
  } else if (!reconcile_only) {
    // The relay's frames carry no refusal text: why the call failed is kept here.
    logging::event(logging::Level::warn, json::Object{{"event", "remote_device_tool_failed"},
                                                      {"id", task.id},
                                                      {"error", ran.error().code}});
    if (task.receipts) {
      json::Object fault;
      fault["type"] = "device_tool_transport_fault";
      fault["id"] = task.id;
      fault["fingerprint"] = task.fingerprint;
      fault["generation"] = task.relay_generation;
      send_frame_if_current(*host, task.connection, task.relay_generation, fault);
    }
    // The call may have run before it failed: the device tools' record says what became of it.
    auto reconciling = host->call_runtime("device.tools.reconcile", task.item);
    if (auto reconciled = co_await std::move(reconciling)) device_receipt_frame(*host, task, std::move(*reconciled));
  }
  std::lock_guard guard(host->host_lock);
  host->state.commands_in_flight.erase(task.key);
  host->state.device_item_runs.erase(task.id);
}

// The device tools remember the run as released, so none of its calls, however late it comes,
// takes the device after this.
async::Task<void> release_task(std::shared_ptr<RemoteHost> host, json::Value owner) {
  auto releasing = host->call_runtime("device.tools.release", json::Object{{"cloud_run_id", std::move(owner)}});
  if (auto released = co_await std::move(releasing)) {
    // A release publishes no owner event of its own: the relay learns that the device is free
    // from the profile sync, as after a ready frame.
    if (frame_flag(json::member(*released, "released"))) start_profile_sync(host);
    co_return;
  }
  {
    std::lock_guard guard(host->host_lock);
    host->state.last_error = "device_cleanup_incomplete";
  }
  host->notify_changed(json::Object{});
}

// A decision that does not fit its call (another fingerprint, another revision) runs nothing; the
// relay is told nothing, so the reason is kept here.
async::Task<void> decision_task(std::shared_ptr<RemoteHost> host, json::Value decision) {
  auto deciding = host->call_runtime("device.tools.approve", std::move(decision));
  auto decided = co_await std::move(deciding);
  if (decided) co_return;
  logging::event(logging::Level::warn,
                 json::Object{{"event", "remote_device_decision_failed"}, {"error", decided.error().code}});
}

// A cancel item for a call in flight reaches it only when both name the same cloud run: one run
// never stops another's call. True when the call is in flight, which then reports for itself.
// Nothing of the relay's runs under an id that is not in flight, so such a cancel changes nothing
// and its item is reconciled.
bool cancel_in_flight(const std::shared_ptr<RemoteHost>& host, const DeviceToolTask& task,
                      const std::optional<std::string>& run) {
  bool own = false;
  {
    std::lock_guard guard(host->host_lock);
    if (!host->state.commands_in_flight.contains(task.key)) return false;
    const auto found = host->state.device_item_runs.find(task.id);
    own = run && found != host->state.device_item_runs.end() && found->second == *run;
  }
  if (own) {
    spawn_call(host, "device.tools.cancel", json::Object{{"id", task.id}});
  } else {
    logging::event(logging::Level::warn, json::Object{{"event", "remote_device_cancel_ignored"}, {"id", task.id}});
  }
  return true;
}

async::Task<void> profile_sync_task(std::shared_ptr<RemoteHost> host) {
  auto syncing = sync_tool_profile(std::move(host));
  (void)co_await std::move(syncing);
}

// Whether the relay wants the host's own device reports now.
bool reporting_devices(const RemoteHost& host) {
  std::lock_guard guard(host.host_lock);
  return host.state.device_tools && host.state.ready;
}

// The attached socket's number, none when no socket is attached.
std::optional<std::uint64_t> attached_connection(const RemoteHost& host) {
  if (!host.state.socket) return std::nullopt;
  return host.state.socket->connection;
}

bool nonzero_revision(const json::Value* value) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->as_int64() != 0;
  if (value->is_uint64()) return value->as_uint64() != 0;
  return false;
}

async::Task<Result<void>> patch_profile(std::shared_ptr<RemoteHost> host, const std::string& device_id,
                                        json::Value profile) {
  auto patching = request(host, relay_request("PATCH", "/devices/" + device_id + "/tool-profile", true,
                                               std::move(profile)));
  auto patched = co_await std::move(patching);
  if (!patched) co_return std::move(patched).error();
  co_return Result<void>{};
}

}  // namespace

void device_tools_item(const std::shared_ptr<RemoteHost>& host, std::uint64_t connection, json::Value item) {
  DeviceToolTask task;
  task.id = item_id(item);
  task.key = "device:" + task.id;
  std::optional<std::string> run;
  if (const auto* cloud_run = json::member(item, "cloud_run_id"); cloud_run != nullptr && cloud_run->is_string()) {
    run = std::string(cloud_run->as_string());
  }
  if (frame_flag(json::member(item, "cancel"))) {
    if (cancel_in_flight(host, task, run)) return;
    if (auto* object = item.if_object()) (*object)["reconcile_only"] = true;
  }
  {
    std::lock_guard guard(host->host_lock);
    if (!host->state.commands_in_flight.insert(task.key).second) return;
    if (run) host->state.device_item_runs[task.id] = *run;
    task.relay_generation = host->state.tools_generation;
    const auto& socket = host->state.socket;
    task.receipts = socket && socket->connection == connection && socket->device_receipts;
  }
  task.connection = connection;
  task.fingerprint = json::member_or_null(item.is_object() ? item.as_object() : json::Object{}, "fingerprint");
  task.item = std::move(item);
  (void)async::spawn(host->executor(), run_device_tool(host, std::move(task)));
}

void approve_device_tool(const std::shared_ptr<RemoteHost>& host, json::Value decision) {
  (void)async::spawn(host->executor(), decision_task(host, std::move(decision)));
}

void release_device_tools(const std::shared_ptr<RemoteHost>& host, json::Value owner) {
  (void)async::spawn(host->executor(), release_task(host, std::move(owner)));
}

void suspend_device_tools(const std::shared_ptr<RemoteHost>& host, std::uint64_t relay_generation) {
  spawn_call(host, "device.tools.suspend", json::Object{{"generation", relay_generation}});
}

void device_event_frame(const std::shared_ptr<RemoteHost>& host, std::string_view kind, const json::Value& data) {
  if (!reporting_devices(*host)) return;
  if (kind == "device.profile.revoked") {
    start_profile_sync(host);
    return;
  }
  json::Object frame;
  if (kind == "device.owner") {
    frame["type"] = "device_owner";
    if (const auto* members = data.if_object()) {
      for (const auto& member : *members) frame[member.key()] = member.value();
    }
  } else {
    frame["type"] = "device_tool_progress";
    frame["kind"] = kind;
    frame["data"] = data;
  }
  send_frame(*host, frame);
}

async::Task<Result<void>> sync_tool_profile(std::shared_ptr<RemoteHost> host) {
  auto holding = host->tools_lock.hold();
  auto held = co_await std::move(holding);
  if (host->is_closed()) co_return Error::coded("remote_profile_changed");
  std::optional<std::uint64_t> noted;
  {
    std::lock_guard guard(host->host_lock);
    if (!host->state.device_tools || !host->state.ready) co_return Result<void>{};
    noted = attached_connection(*host);
  }
  auto asking = host->call_runtime("device.tools.status", json::Object{});
  auto status = co_await std::move(asking);
  if (!status) co_return std::move(status).error();
  {
    std::lock_guard guard(host->host_lock);
    if (attached_connection(*host) != noted || !host->state.ready) co_return Result<void>{};
  }
  const auto* owner = json::member(*status, "owner");
  json::Object frame;
  frame["type"] = "device_owner";
  frame["cloud_run_id"] = owner != nullptr && owner->is_string() ? *owner : json::Value(nullptr);
  send_frame(*host, frame);
  const auto* revision = json::member(*status, "grant_revision");
  if (frame_flag(json::member(*status, "enabled")) || !nonzero_revision(revision)) co_return Result<void>{};
  auto device_id = host->device_id();
  if (!device_id) co_return std::move(device_id).error();
  json::Object disabled;
  disabled["enabled"] = false;
  disabled["grant_revision"] = *revision;
  disabled["tools"] = json::Array{};
  disabled["context"] = json::Object{};
  auto publishing = patch_profile(host, *device_id, std::move(disabled));
  co_return co_await std::move(publishing);
}

void start_profile_sync(const std::shared_ptr<RemoteHost>& host) {
  (void)async::spawn(host->executor(), profile_sync_task(host));
}

async::Task<Result<json::Value>> set_tools(std::shared_ptr<RemoteHost> host, host_contract::RemoteTools params) {
  auto holding = host->tools_lock.hold();
  auto held = co_await std::move(holding);
  if (host->is_closed()) co_return Error::coded("remote_profile_changed");
  auto device_id = host->device_id();
  if (!device_id) co_return std::move(device_id).error();
  json::Object configure;
  configure["host_id"] = *device_id;
  configure["permissions"] = std::move(params.permissions);
  auto configuring = host->call_runtime("device.tools.configure", std::move(configure));
  auto profile = co_await std::move(configuring);
  if (!profile) co_return std::move(profile).error();

  bool connected = false;
  std::uint64_t relay_generation = 0;
  {
    std::lock_guard guard(host->host_lock);
    connected = host->state.ready;
    relay_generation = host->state.tools_generation;
  }
  if (connected) {
    auto binding = host->call_runtime("device.tools.bind", json::Object{{"generation", relay_generation}});
    if (auto bound = co_await std::move(binding); !bound) co_return std::move(bound).error();
  }

  auto publishing = patch_profile(host, *device_id, *profile);
  if (auto published = co_await std::move(publishing); !published) {
    // The relay does not know these tools: they are not lent either.
    auto revoking = host->call_runtime("device.tools.revoke", json::Object{});
    if (auto revoked = co_await std::move(revoking); !revoked) co_return std::move(revoked).error();
    co_return std::move(published).error();
  }
  if (!connected) {
    {
      std::lock_guard guard(host->host_lock);
      host->state.stopped = false;
    }
    host->ensure_session();
  }

  json::Object answer;
  answer["host_id"] = *device_id;
  if (const auto* members = profile->if_object()) {
    for (const auto& member : *members) answer[member.key()] = member.value();
  }
  co_return json::Value(std::move(answer));
}

async::Task<Result<json::Value>> handle_tools(std::shared_ptr<RemoteHost> host, json::Value params) {
  if (!host) co_return Error::coded("remote_unavailable");
  auto decoded = host_contract::RemoteTools::from_value(params);
  if (!decoded) co_return std::move(decoded).error();
  auto setting = set_tools(std::move(host), std::move(*decoded));
  co_return co_await std::move(setting);
}

}  // namespace kovra::runtime::remote_host
