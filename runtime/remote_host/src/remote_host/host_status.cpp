// Host status, disabling and restoring: the stored configuration (read and written in process
// through the runtime's own methods), the host state in memory, and this device's relay record.

#include "kovra/runtime/remote_host/host_status.hpp"

#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

async::Task<Result<json::Value>> stored_configuration(const std::shared_ptr<RemoteHost>& host) {
  auto reading = host->call_runtime("remote.configuration", json::Value(json::Object{}));
  co_return co_await std::move(reading);
}

bool reply_enabled(const json::Value& reply) {
  const auto* object = reply.if_object();
  const auto* enabled = object ? object->if_contains("enabled") : nullptr;
  return enabled != nullptr && enabled->is_bool() && enabled->get_bool();
}

json::Value reply_configuration(const json::Value& reply) {
  const auto* object = reply.if_object();
  const auto* configuration = object ? object->if_contains("configuration") : nullptr;
  return configuration ? *configuration : json::Value(nullptr);
}

json::Object status_object(RemoteHost& host, json::Value configuration) {
  std::lock_guard guard(host.host_lock);
  const auto& state = host.state;
  json::Object sync;
  sync["acknowledged_sequence"] = state.sync.acknowledged_sequence;
  sync["pending_ack"] = state.sync.sync_sent_at.has_value();
  sync["reading_outbox"] = state.sync.reading_outbox;
  json::Object reply;
  reply["enabled"] = state.enabled;
  reply["connected"] = state.ready && state.socket != nullptr;
  reply["error"] = state.last_error ? json::Value(*state.last_error) : json::Value(nullptr);
  reply["sync"] = std::move(sync);
  reply["configuration"] = std::move(configuration);
  return reply;
}

// The relay step of disabling; whether the relay took the change, and whether a failure there
// leaves the relay's record behind this device's own state.
struct RelayOff {
  bool confirmed = false;
  bool pending = false;
};

async::Task<RelayOff> switch_off_at_relay(std::shared_ptr<RemoteHost> host) {
  auto device = host->device_id();
  if (!device) co_return RelayOff{.pending = true};
  auto listing = request(host, relay_request("GET", "/devices", true));
  auto devices = co_await std::move(listing);
  if (!devices) co_return RelayOff{.pending = true};
  auto record = find_device(*devices, *device);
  if (!record) co_return RelayOff{};
  const auto* revision = record->get_object().if_contains("revision");
  json::Object body;
  body["expected_revision"] = revision ? *revision : json::Value(nullptr);
  body["host_enabled"] = false;
  auto patching = request(host, relay_request("PATCH", "/devices/" + *device, true, json::Value(std::move(body))));
  auto patched = co_await std::move(patching);
  if (!patched) co_return RelayOff{.pending = true};
  co_return RelayOff{.confirmed = true};
}

}  // namespace

Result<json::Value> find_device(const json::Value& devices, std::string_view device_id) {
  const auto* reply = devices.if_object();
  const auto* list = reply ? reply->if_contains("devices") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      const auto* record = item.if_object();
      const auto* id = record ? record->if_contains("id") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == device_id) return item;
    }
  }
  return Error::coded("remote_device_unavailable");
}

async::Task<Result<void>> restore(std::shared_ptr<RemoteHost> host) {
  {
    std::lock_guard guard(host->host_lock);
    if (std::exchange(host->state.restored, true)) co_return Result<void>();
  }
  auto reply = co_await stored_configuration(host);
  if (!reply) co_return std::move(reply).error();
  {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = reply_enabled(*reply);
  }
  host->ensure_session();
  co_return Result<void>();
}

async::Task<Result<json::Value>> status(std::shared_ptr<RemoteHost> host) {
  auto restoring = restore(host);
  if (auto restored = co_await std::move(restoring); !restored) co_return restored.error();
  auto reply = co_await stored_configuration(host);
  if (!reply) co_return std::move(reply).error();
  co_return json::Value(status_object(*host, reply_configuration(*reply)));
}

async::Task<Result<json::Value>> disable(std::shared_ptr<RemoteHost> host) {
  {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = false;
  }
  host->stop();
  json::Object off;
  off["enabled"] = false;
  off["configuration"] = json::Object{};
  auto configuring = host->call_runtime("remote.configure", json::Value(std::move(off)));
  if (auto configured = co_await std::move(configuring); !configured) co_return std::move(configured).error();
  // The app learns that hosting is off before the relay is asked, which may take its time limit.
  host->notify_changed(json::Object{});
  auto relay = co_await switch_off_at_relay(host);
  {
    std::lock_guard guard(host->host_lock);
    if (relay.pending) host->state.last_error = "remote_disable_pending_server";
    host->state.stopped = false;
  }
  host->ensure_session();
  json::Object reply;
  reply["enabled"] = false;
  reply["server_confirmed"] = relay.confirmed;
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::remote_host
