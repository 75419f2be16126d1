// The frame loop of the host socket, its handlers, and the end of a lost session.

#include "kovra/runtime/remote_host/frame_loop.hpp"

#include <string>

#include "kovra/remote_relay/contract.hpp"
#include "kovra/remote_relay/relay_replies.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/remote_host/command_execution.hpp"
#include "kovra/runtime/remote_host/device_frames.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

// A JSON integer as a signed 64-bit value; 0 when absent, not an integer or above the range.
std::int64_t frame_int64(const json::Value* value) {
  if (value == nullptr || !value->is_int64()) return 0;
  return value->as_int64();
}

async::Task<Result<void>> on_ready(std::shared_ptr<RemoteHost> host, std::uint64_t connection,
                                   const json::Object& frame) {
  json::Array features;
  if (const auto* listed = frame.if_contains("features"); listed != nullptr && listed->is_array()) {
    for (const auto& feature : listed->as_array()) {
      if (feature.is_string()) features.push_back(feature);
    }
  }
  const auto* version = frame.if_contains("version");
  if (version == nullptr || !version->is_int64() || version->as_int64() != 1) {
    co_return Error::coded("remote_protocol_unsupported");
  }
  const std::int64_t relay_generation = frame_int64(frame.if_contains("generation"));
  const bool receipts = has_feature(features, "device_receipt_v1");
  {
    std::lock_guard guard(host->host_lock);
    host->state.device_tools = has_feature(features, "device_tools_v1");
    if (host->state.socket && host->state.socket->connection == connection) {
      host->state.socket->device_receipts = receipts;
    }
    host->state.last_error.reset();
    host->state.failure_count = 0;
    host->state.ready = true;
    host->state.tools_generation = relay_generation < 0 ? 0 : static_cast<std::uint64_t>(relay_generation);
    host->state.sync.sync_sent_at.reset();
    // The relay may have changed what it takes since the last session.
    host->state.backfill.feature = ResourcesFeature::unknown;
    host->state.backfill.seeded = false;
  }
  json::Object bind_params;
  bind_params["generation"] = relay_generation;
  auto binding = host->call_runtime(std::string("device.tools.bind"), std::move(bind_params));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::move(bound).error();
  if (receipts) send_frame(*host, json::Object{{"type", "device_tool_hello"}, {"feature", "device_receipt_v1"}});
  start_profile_sync(host);
  host->notify_changed(json::Object{});
  (void)async::spawn(host->executor(), outbox_ticker(host, connection));
  co_await pump_outbox(host);
  co_return Result<void>{};
}

async::Task<Result<void>> on_synced(std::shared_ptr<RemoteHost> host, const json::Object& frame) {
  {
    std::lock_guard guard(host->host_lock);
    // Taken as it comes, also when it is lower: the relay's word is the record.
    host->state.sync.acknowledged_sequence = frame_int64(frame.if_contains("after"));
    host->state.sync.sync_sent_at.reset();
  }
  co_await pump_outbox(host);
  co_return Result<void>{};
}

void on_controllers_joined(RemoteHost& host, const json::Object& frame) {
  const auto* items = frame.if_contains("items");
  if (items == nullptr) return;
  const auto joined = remote_relay::joined_controllers(*items);
  if (joined.empty()) return;
  json::Array kept;
  json::Array ids;
  for (const auto& item : joined) {
    kept.push_back(remote_relay::to_json(item));
    ids.push_back(json::Value(item.id));
  }
  host.notify_changed(json::Object{{"controllers_joined", std::move(kept)}});
  send_frame(host, json::Object{{"type", "controllers_announced"}, {"ids", std::move(ids)}});
}

// The members of the array `name` of the frame; none when it is not an array.
json::Array frame_array(const json::Object& frame, std::string_view name) {
  const auto* listed = frame.if_contains(name);
  if (listed == nullptr || !listed->is_array()) return {};
  return listed->as_array();
}

// One task per command id: a copy that arrives while its task runs is skipped, and answered from
// its receipt when the relay sends it again. A command outside the contract ends the session;
// the tasks of the items before it go on.
Result<void> on_commands(const std::shared_ptr<RemoteHost>& host, const json::Object& frame) {
  for (auto& item : frame_array(frame, "items")) {
    json::Value command = item.is_object() ? json::member_or_null(item.as_object(), "command") : json::Value(nullptr);
    if (auto valid = remote_relay::validate_contract("RemoteCommand", command); !valid) return valid;
    CommandItem started;
    started.command = std::move(command.as_object());
    const auto* id = started.command.if_contains("command_id");
    const std::string command_id = id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
    {
      std::lock_guard guard(host->host_lock);
      if (!host->state.commands_in_flight.insert(command_id).second) continue;
    }
    const auto* expires_at = json::member(item, "expires_at");
    if (expires_at != nullptr && expires_at->is_string()) started.expires_at = expires_at->as_string();
    const auto* reconcile_only = json::member(item, "reconcile_only");
    started.reconcile_only = reconcile_only != nullptr && reconcile_only->is_bool() && reconcile_only->as_bool();
    (void)async::spawn(host->executor(), command_task(host, std::move(started)));
  }
  return Result<void>{};
}

// Each item is started on its own: the loop never waits for a device-tool call.
void on_device_frame(const std::shared_ptr<RemoteHost>& host, std::uint64_t connection, std::string_view kind,
                     const json::Object& frame) {
  if (kind == "device_tools") {
    for (auto& item : frame_array(frame, "items")) device_tools_item(host, connection, std::move(item));
  } else if (kind == "device_release") {
    // An owner is a cloud run's id: one of another shape names nobody, and is dropped as a
    // malformed member is, not turned into a failed release.
    for (auto& owner : frame_array(frame, "owners")) {
      if (owner.is_string()) release_device_tools(host, std::move(owner));
    }
  } else {
    for (auto& decision : frame_array(frame, "items")) approve_device_tool(host, std::move(decision));
  }
}

// Whether socket `connection` is still attached and its session current, in one hold.
bool still_current(const RemoteHost& host, std::uint64_t connection, std::uint64_t generation) {
  std::lock_guard guard(host.host_lock);
  const auto& state = host.state;
  return state.socket && state.socket->connection == connection && state.generation == generation &&
         !state.stopped && !state.closed;
}

}  // namespace

async::Task<Result<void>> handle_frame(std::shared_ptr<RemoteHost> host, std::uint64_t connection,
                                       std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) co_return Error::coded("remote_protocol_unsupported");
  if (!parsed->is_object()) co_return Result<void>{};
  const auto& frame = parsed->as_object();
  const auto* type = frame.if_contains("type");
  if (type == nullptr || !type->is_string()) co_return Result<void>{};
  const std::string_view kind = type->as_string();
  if (kind == "ready") co_return co_await on_ready(host, connection, frame);
  if (kind == "synced") co_return co_await on_synced(host, frame);
  if (kind == "controllers_joined") on_controllers_joined(*host, frame);
  if (kind == "commands") co_return on_commands(host, frame);
  if (kind == "device_tools" || kind == "device_release" || kind == "device_decisions") {
    on_device_frame(host, connection, kind, frame);
  }
  co_return Result<void>{};
}

async::Task<void> frame_loop(std::shared_ptr<RemoteHost> host, std::uint64_t generation,
                             std::shared_ptr<HostSocket> socket, remote_relay::SocketReader reader) {
  const auto connection = socket->connection;
  const auto cancel = socket->cancel;
  for (;;) {
    auto reading = async::spawn(host->executor(), reader.read());
    auto read = co_await reading.join(cancel);
    if (!read || !read->ok()) break;
    auto message = std::move(*read).value();
    if (!message) {
      if (message.error().code != "remote_socket_closed") {
        logging::event(logging::Level::info,
                       json::Object{{"event", "remote_socket_lost"}, {"detail", message.error().message}});
      }
      break;
    }
    if (!message->text) continue;
    if (!still_current(*host, connection, generation)) break;
    auto handled = co_await handle_frame(host, connection, message->data);
    if (handled) continue;
    if (!still_current(*host, connection, generation)) continue;
    logging::event(logging::Level::warn,
                   json::Object{{"event", "remote_frame_failed"}, {"error", handled.error().code}});
    {
      std::lock_guard guard(host->host_lock);
      host->state.last_error = "remote_connection_interrupted";
    }
    break;
  }
  cancel.cancel();
  session_lost(host, connection, generation);
}

void session_lost(const std::shared_ptr<RemoteHost>& host, std::uint64_t connection, std::uint64_t generation) {
  bool suspend = false;
  std::uint64_t relay_generation = 0;
  {
    std::lock_guard guard(host->host_lock);
    auto& state = host->state;
    if (!state.socket || state.socket->connection != connection || state.generation != generation ||
        state.stopped || state.closed) {
      return;
    }
    suspend = state.device_tools;
    relay_generation = state.tools_generation;
    state.socket.reset();
    state.ready = false;
    state.sync.sync_sent_at.reset();
    state.last_error = "remote_host_reconnecting";
  }
  // The tools lent through the lost socket wait, suspended, for the next ready frame.
  if (suspend) suspend_device_tools(host, relay_generation);
  host->notify_changed(json::Object{});
  reconnect_delay(host, generation, true);
}

}  // namespace kovra::runtime::remote_host
