// The host session task, the socket writer and the device-event forwarder.
//
// An attempt belongs to the session generation that was current when it started; it looks again
// after each relay request, and installs its socket only in the same hold of the host lock that
// checks the generation, so a `stop` racing with it either fences it or finds the socket to end.

#include "kovra/runtime/remote_host/host_session.hpp"

#include <limits>

#include "kovra/remote_relay/signed_request.hpp"
#include "kovra/remote_relay/websocket.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/remote_host/device_frames.hpp"
#include "kovra/runtime/remote_host/frame_loop.hpp"
#include "kovra/runtime/remote_host/link_limits.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::runtime::remote_host {
namespace {

// How an attempt ended: on, quietly (stale), or with a failure to record.
struct AttemptEnd {
  bool quiet = false;
  std::optional<Error> failure;
  static AttemptEnd ok() { return {}; }
  static AttemptEnd stale() { return AttemptEnd{true, std::nullopt}; }
  static AttemptEnd failed(Error error) { return AttemptEnd{false, std::move(error)}; }
};

// A JSON integer as a signed 64-bit value; 0 when absent, not an integer or above the range.
std::int64_t session_int64(const json::Value* value) {
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->as_int64();
  return 0;
}

// The first device record of `reply` whose id is `device_id`, byte for byte.
std::optional<json::Object> own_record(const json::Value& reply, const std::string& device_id) {
  const auto* devices = json::member(reply, "devices");
  if (devices == nullptr || !devices->is_array()) return std::nullopt;
  for (const auto& record : devices->as_array()) {
    const auto* id = json::member(record, "id");
    if (id != nullptr && id->is_string() && id->as_string() == device_id) return record.as_object();
  }
  return std::nullopt;
}

// Step 5: the relay switched hosting off for this device; the local configuration follows.
async::Task<Result<void>> follow_relay_switch_off(std::shared_ptr<RemoteHost> host, const json::Object& record) {
  {
    std::lock_guard guard(host->host_lock);
    if (!host->state.enabled) co_return Result<void>{};
    const auto* enabled = record.if_contains("host_enabled");
    if (enabled != nullptr && enabled->is_bool() && enabled->as_bool()) co_return Result<void>{};
    host->state.enabled = false;
  }
  json::Object params;
  params["enabled"] = false;
  params["configuration"] = json::Object{};
  auto configuring = host->call_runtime(std::string("remote.configure"), std::move(params));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::move(configured).error();
  host->notify_changed(json::Object{});
  co_return Result<void>{};
}

// Step 6: a relay without the features endpoint answers 404 or 405, which is not a failure.
async::Task<Result<void>> announce_features(std::shared_ptr<RemoteHost> host, const std::string& device_id) {
  json::Object features;
  features["submission_ingress"] = 1;
  auto patching = send(host, relay_request("PATCH", "/devices/" + device_id + "/features", true,
                                            json::Value(std::move(features))));
  auto patched = co_await std::move(patching);
  if (patched) co_return Result<void>{};
  const auto status = patched.failure().status;
  if (status == 404 || status == 405) co_return Result<void>{};
  co_return std::move(patched).failure().error;
}

// Steps 11 to 15 once the ticket is in hand.
async::Task<AttemptEnd> open_socket(std::shared_ptr<RemoteHost> host, std::uint64_t generation, json::Value ticket) {
  auto link = host->current_link();
  if (!link) co_return AttemptEnd::failed(Error::coded("remote_unavailable"));
  auto target = socket_target((*link)->socket_url);
  if (!target) co_return AttemptEnd::failed(Error::coded("remote_unreachable"));
  auto opened = co_await remote_relay::connect_socket(std::move(*target), link_limits().socket_limits());
  if (!opened) {
    // The cause (OpenSSL's reason for a refused certificate) goes to the log, never further.
    logging::event(logging::Level::warn,
                   json::Object{{"event", "remote_socket_unreachable"}, {"detail", opened.error().message}});
    co_return AttemptEnd::failed(Error::coded("remote_unreachable"));
  }
  auto halves = std::move(*opened);
  auto socket = std::make_shared<HostSocket>();
  socket->connection = ++host->connection_counter;
  {
    std::lock_guard guard(host->host_lock);
    if (host->state.generation != generation || host->state.stopped || host->state.closed) {
      co_return AttemptEnd::stale();
    }
    host->state.socket = socket;
  }
  json::Object hello;
  hello["ticket"] = std::move(ticket);
  hello["after"] = 0;
  auto sending = halves.writer.write(json::to_string(hello));
  if (auto sent = co_await std::move(sending); !sent) {
    std::lock_guard guard(host->host_lock);
    if (host->state.socket == socket) host->state.socket.reset();
    co_return AttemptEnd::failed(Error::coded("remote_unreachable"));
  }
  (void)async::spawn(host->executor(), socket_writer(halves.writer, socket->outbound, socket->cancel));
  (void)async::spawn(host->executor(), frame_loop(host, generation, socket, std::move(halves.reader)));
  co_return AttemptEnd::ok();
}

async::Task<AttemptEnd> attempt(std::shared_ptr<RemoteHost> host, std::uint64_t generation) {
  auto device_id = host->device_id();
  if (!device_id) co_return AttemptEnd::failed(std::move(device_id).error());
  // A relay that forgot this device is joined again before the session goes on.
  auto listing = request_rejoining(host, relay_request("GET", "/devices", true));
  auto listed = co_await std::move(listing);
  if (!listed) co_return AttemptEnd::failed(std::move(listed).error());
  if (!host->is_current(generation)) co_return AttemptEnd::stale();
  auto record = own_record(*listed, *device_id);
  if (!record) co_return AttemptEnd::failed(Error::coded("remote_device_unavailable"));
  if (auto followed = co_await follow_relay_switch_off(host, *record); !followed) {
    co_return AttemptEnd::failed(std::move(followed).error());
  }
  if (auto announced = co_await announce_features(host, *device_id); !announced) {
    co_return AttemptEnd::failed(std::move(announced).error());
  }
  if (!host->is_current(generation)) co_return AttemptEnd::stale();
  std::string role;
  {
    std::lock_guard guard(host->host_lock);
    role = host->state.enabled ? "host" : "executor";
    host->state.sync.acknowledged_sequence = session_int64(record->if_contains("sync_sequence"));
  }
  json::Object session;
  session["role"] = role;
  session["host_id"] = *device_id;
  auto ticketing = request(host, relay_request("POST", "/session", true, json::Value(std::move(session))));
  auto ticketed = co_await std::move(ticketing);
  if (!ticketed) co_return AttemptEnd::failed(std::move(ticketed).error());
  if (!host->is_current(generation)) co_return AttemptEnd::stale();
  json::Value ticket = json::member_or_null(ticketed->is_object() ? ticketed->as_object() : json::Object{}, "ticket");
  co_return co_await open_socket(host, generation, std::move(ticket));
}

// The failure steps: recorded, told and retried without jitter, for the current generation only.
void record_attempt_failure(const std::shared_ptr<RemoteHost>& host, std::uint64_t generation, const Error& failure) {
  if (!host->is_current(generation)) return;
  {
    std::lock_guard guard(host->host_lock);
    host->state.ready = false;
    host->state.last_error = failure.code;
  }
  host->notify_changed(json::Object{});
  reconnect_delay(host, generation, false);
}

// The closing steps: a start refused while this attempt ran is carried out now.
void close_attempt(const std::shared_ptr<RemoteHost>& host, std::uint64_t generation) {
  bool restart = false;
  {
    std::lock_guard guard(host->host_lock);
    host->state.pending_start.reset();
    restart = host->state.generation != generation && !host->state.stopped && !host->state.closed &&
              !host->state.socket;
  }
  if (restart) host->ensure_session();
}

}  // namespace

async::Task<void> run_session(std::shared_ptr<RemoteHost> host, std::uint64_t generation) {
  auto ended = co_await attempt(host, generation);
  if (ended.failure) record_attempt_failure(host, generation, *ended.failure);
  close_attempt(host, generation);
}

async::Task<void> socket_writer(remote_relay::SocketWriter writer, async::Queue<std::string> outbound,
                                async::CancellationToken cancel) {
  for (;;) {
    auto next = co_await outbound.pop(cancel);
    if (!next) break;
    if (cancel.is_cancelled()) break;
    if (auto written = co_await writer.write(std::move(*next.item)); !written) {
      cancel.cancel();
      break;
    }
  }
  co_await writer.close();
}

async::Task<void> forward_device_events(async::Queue<DeviceEvent> events, std::weak_ptr<RemoteHost> host) {
  // An event the relay is not to see now is dropped, never kept for later. The host's end closes
  // the channel.
  while (auto event = co_await events.pop()) {
    auto live = host.lock();
    if (!live) break;
    device_event_frame(live, event->kind, event->data);
  }
}

Result<remote_relay::SocketTarget> socket_target(std::string_view socket_url) {
  const std::string text = tools_common::web::cleaned(socket_url);
  auto parsed = tools_common::web::parse(text);
  if (!parsed || !parsed->host) return Error::coded("remote_unavailable");
  remote_relay::SocketTarget target;
  target.tls = parsed->scheme == "wss";
  target.host = *parsed->host;
  target.port = parsed->port.value_or(target.tls ? 443 : 80);
  // Path and query as written: from the first "/", "\" or "?" after the authority, up to "#".
  const auto scheme_end = text.find(':');
  std::size_t at = scheme_end == std::string::npos ? 0 : scheme_end + 1;
  while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
  const auto authority_end = text.find_first_of("/\\?#", at);
  std::string resource = authority_end == std::string::npos ? std::string() : text.substr(authority_end);
  if (const auto fragment = resource.find('#'); fragment != std::string::npos) resource.erase(fragment);
  for (auto& c : resource) {
    if (c == '\\') c = '/';
  }
  if (resource.empty() || resource.front() == '?') resource.insert(0, "/");
  target.resource = std::move(resource);
  return target;
}

void send_frame(RemoteHost& host, const json::Value& frame) {
  std::lock_guard guard(host.host_lock);
  if (!host.state.socket) return;
  host.state.socket->outbound.push(json::to_string(frame));
}

void send_frame_if_current(RemoteHost& host, std::uint64_t connection, std::uint64_t relay_generation,
                           const json::Value& frame) {
  std::lock_guard guard(host.host_lock);
  if (!host.state.socket || host.state.socket->connection != connection) return;
  if (host.state.tools_generation != relay_generation) return;
  host.state.socket->outbound.push(json::to_string(frame));
}

bool socket_attached(const RemoteHost& host, std::uint64_t connection) {
  std::lock_guard guard(host.host_lock);
  return host.state.socket && host.state.socket->connection == connection;
}

bool session_connected(const RemoteHost& host, std::uint64_t generation) {
  std::lock_guard guard(host.host_lock);
  return host.state.generation == generation && host.state.ready;
}

bool has_feature(const json::Array& features, std::string_view name) {
  for (const auto& feature : features) {
    if (feature.is_string() && feature.as_string() == name) return true;
  }
  return false;
}

}  // namespace kovra::runtime::remote_host
