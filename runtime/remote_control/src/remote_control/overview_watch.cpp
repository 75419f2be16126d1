// The controller's watch tasks and their sockets. A task checks its generation at every step and
// ends quietly once it moved on; whoever moves it cancels the open socket's token in the same
// locked step, so the old reader stops at its next wait. The controller lock is never held across
// a wait: copies are taken under it, and requests, notifications and the cache's invalidation
// happen after it is released.
//
// A socket on which nothing arrives for the relay client's idle limit (pings go out at half of
// it) counts as lost: that is an error and takes the long back-off, where a socket the relay
// closed or cut takes the short one.

#include "kovra/runtime/remote_control/overview_watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/remote_relay/websocket.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/link_limits.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_control {
namespace watch_detail {

using namespace std::chrono_literals;

constexpr auto kErrorBackoff = 5000ms;
constexpr auto kEndBackoff = 1500ms;
constexpr std::string_view kUnreachable = "remote_unreachable";
constexpr std::string_view kProtocol = "remote_protocol_unsupported";

bool is_generation(const remote_host::RemoteHost& host, std::uint64_t generation) {
  std::lock_guard guard(host.controller_lock);
  return host.controller.watch_generation == generation;
}

// A JSON integer within the signed 64-bit range; none for anything else.
std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() &&
      value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

const json::Value* member_of(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.as_object().if_contains(name) : nullptr;
}

// How an attempt ended: with an error (the long back-off) or because the socket ended.
enum class AttemptEnd { error, ended };

// One open watch socket: the frames its reader passes on, in order, and the token that stops it.
struct WatchSocket {
  async::Queue<json::Value> frames;
  async::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);

  // Stops the reader (which closes the socket) when the task leaves the socket for any reason.
  void leave() const { token.cancel(); }
};

// The reader of one socket. It stops at the token's cancellation, a close, a read error, the end
// of the stream or a text that is not JSON, then closes the socket and ends the frames.
async::Task<void> read_watch_socket(async::Executor executor, async::CancellationToken token,
                                    remote_relay::SocketHalves socket, async::Queue<json::Value> frames,
                                    std::shared_ptr<std::atomic<bool>> lost, std::chrono::milliseconds idle) {
  auto heard = std::chrono::steady_clock::now();
  for (;;) {
    auto reading = async::spawn(executor, socket.reader.read());
    auto read = co_await reading.join(token);
    if (!read || !read->ok()) break;
    auto message = std::move(*read).value();
    if (!message) {
      // Silence up to the idle limit before a read error is the limit noticing a dead socket.
      const bool silent = std::chrono::steady_clock::now() - heard >= idle - 1s;
      lost->store(message.error().code == kUnreachable && silent);
      break;
    }
    heard = std::chrono::steady_clock::now();
    if (!message->text) continue;
    auto parsed = json::parse(message->data);
    if (!parsed || !frames.push(std::move(*parsed))) break;
  }
  co_await socket.writer.close();
  frames.close();
}

async::Task<Result<WatchSocket>> open_watch_socket(std::shared_ptr<remote_host::RemoteHost> host,
                                                   std::uint64_t generation, std::string address, json::Value hello) {
  auto target = remote_host::socket_target(address);
  if (!target) co_return Error::coded(kUnreachable);
  const auto limits = remote_host::link_limits().socket_limits();
  auto connecting = remote_relay::connect_socket(std::move(*target), limits);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    // The cause (OpenSSL's reason for a refused certificate) goes to the log, never further.
    logging::event(logging::Level::info,
                   json::Object{{"event", "remote_watch_unreachable"}, {"detail", opened.error().message}});
    co_return Error::coded(kUnreachable);
  }
  auto socket = std::move(*opened);
  auto writing = socket.writer.write(json::to_string(hello));
  if (auto written = co_await std::move(writing); !written) {
    co_await socket.writer.close();
    co_return Error::coded(kUnreachable);
  }
  WatchSocket watch;
  std::optional<async::CancellationToken> previous;
  {
    std::lock_guard guard(host->controller_lock);
    if (host->controller.watch_generation == generation) {
      previous = std::exchange(host->controller.watch_token, watch.token);
    } else {
      watch.token.cancel();
    }
  }
  if (watch.token.is_cancelled()) {
    co_await socket.writer.close();
    co_return Error::coded("remote_watch_changed");
  }
  if (previous) previous->cancel();
  (void)async::spawn(host->executor(), read_watch_socket(host->executor(), watch.token, std::move(socket), watch.frames,
                                                         watch.lost, limits.idle));
  co_return watch;
}

// POST /session for `role`; the reply's ticket as it came (null when absent).
async::Task<Result<json::Value>> session_ticket(std::shared_ptr<remote_host::RemoteHost> host, std::string role,
                                                std::string host_id) {
  json::Object body;
  body["role"] = std::move(role);
  body["host_id"] = std::move(host_id);
  auto asking = remote_host::request(host, remote_host::relay_request("POST", "/session", true,
                                                                      json::Value(std::move(body))));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::move(reply).error();
  const auto* ticket = member_of(*reply, "ticket");
  co_return ticket != nullptr ? *ticket : json::Value(nullptr);
}

async::Task<void> back_off(const std::shared_ptr<remote_host::RemoteHost>& host, AttemptEnd end) {
  (void)co_await async::sleep_for(host->clock(), end == AttemptEnd::error ? kErrorBackoff : kEndBackoff, host->ended);
}

// Stores the ids of the frame and answers whether a host of the last frame is gone. None when
// the watch moved on.
std::optional<bool> note_host_ids(remote_host::RemoteHost& host, std::uint64_t generation, const json::Value& frame) {
  std::vector<std::string> ids;
  if (const auto* listed = member_of(frame, "host_ids"); listed != nullptr && listed->is_array()) {
    for (const auto& id : listed->as_array()) {
      if (id.is_string()) ids.emplace_back(id.get_string());
    }
  }
  std::lock_guard guard(host.controller_lock);
  auto& state = host.controller;
  if (state.watch_generation != generation) return std::nullopt;
  bool gone = false;
  if (state.host_ids && !state.host_ids->empty()) {
    gone = ids.empty();
    for (const auto& kept : *state.host_ids) {
      gone = gone || std::find(ids.begin(), ids.end(), kept) == ids.end();
    }
  }
  state.host_ids = std::move(ids);
  return gone;
}

// Each item's cursor is its `sequence`, else its `after`, else 0; a later item of a host wins.
void note_cursors(remote_host::RemoteHost& host, const json::Value& frame) {
  const auto* items = member_of(frame, "items");
  if (items == nullptr || !items->is_array()) return;
  std::lock_guard guard(host.controller_lock);
  for (const auto& item : items->as_array()) {
    const auto* host_id = member_of(item, "host_id");
    if (host_id == nullptr || !host_id->is_string()) continue;
    const auto* sequence = member_of(item, "sequence");
    const auto* position = sequence != nullptr && !sequence->is_null() ? sequence : member_of(item, "after");
    host.controller.cursors[host_id->get_string()] = integer_of(position).value_or(0);
  }
}

json::Value overview_hello(const remote_host::RemoteHost& host, json::Value ticket) {
  json::Object hello;
  hello["ticket"] = std::move(ticket);
  std::lock_guard guard(host.controller_lock);
  hello["cursors"] = host.controller.cursors;
  hello["selected"] = host.controller.selected ? json::Value(*host.controller.selected) : json::Value(nullptr);
  hello["features"] = json::Array{json::Value("agents.v1")};
  return hello;
}

async::Task<AttemptEnd> overview_frames(std::shared_ptr<remote_host::RemoteHost> host, std::uint64_t generation,
                                        const WatchSocket& socket) {
  for (;;) {
    auto next = co_await socket.frames.pop();
    if (!next) co_return socket.lost->load() ? AttemptEnd::error : AttemptEnd::ended;
    json::Value frame = std::move(*next);
    if (!remote_relay::validate_contract("OverviewFrame", frame)) co_return AttemptEnd::error;
    const auto gone = note_host_ids(*host, generation, frame);
    if (!gone) co_return AttemptEnd::ended;
    if (*gone) co_await invalidate_cache(host);
    note_cursors(*host, frame);
    set_connection_state(host, "connected");
    host->notify_changed(json::Object{{"overview", std::move(frame)}});
  }
}

async::Task<AttemptEnd> overview_attempt(std::shared_ptr<remote_host::RemoteHost> host, std::uint64_t generation) {
  auto device_id = host->device_id();
  if (!device_id) co_return AttemptEnd::error;
  auto ticketing = session_ticket(host, "overview", *device_id);
  auto ticket = co_await std::move(ticketing);
  if (!ticket) co_return AttemptEnd::error;
  auto link = host->current_link();
  if (!link) co_return AttemptEnd::error;
  std::string address = overview_socket_url((*link)->socket_url);
  auto opening = open_watch_socket(host, generation, std::move(address), overview_hello(*host, std::move(*ticket)));
  auto socket = co_await std::move(opening);
  if (!socket) co_return AttemptEnd::error;
  auto reading = overview_frames(host, generation, *socket);
  const AttemptEnd end = co_await std::move(reading);
  socket->leave();
  co_return end;
}

async::Task<void> watch_overview(std::shared_ptr<remote_host::RemoteHost> host, std::uint64_t generation) {
  for (;;) {
    bool synced_before = false;
    {
      std::lock_guard guard(host->controller_lock);
      if (host->controller.watch_generation != generation) co_return;
      const auto* last = host->controller.connection.if_contains("last_synced_at");
      synced_before = last != nullptr && !last->is_null();
    }
    set_connection_state(host, synced_before ? "reconnecting" : "connecting");
    auto attempting = overview_attempt(host, generation);
    const AttemptEnd end = co_await std::move(attempting);
    if (!is_generation(*host, generation)) co_return;
    set_connection_state(host, "reconnecting");
    co_await back_off(host, end);
    if (host->ended.is_cancelled()) co_return;
  }
}

// One frame of a host's stream; none when it is accepted, else how the attempt ends.
std::optional<AttemptEnd> host_frame(remote_host::RemoteHost& host, const std::string& host_id, std::int64_t& cursor,
                                     const json::Value& frame) {
  const auto* type = member_of(frame, "type");
  json::Object line;
  line["host"] = host_id;
  if (type != nullptr && *type == "ready") {
    if (integer_of(member_of(frame, "version")) != 1) return AttemptEnd::error;
    cursor = integer_of(member_of(frame, "after")).value_or(cursor);
    const auto* snapshot = member_of(frame, "snapshot_required");
    line["after"] = cursor;
    line["snapshot_required"] = snapshot != nullptr && snapshot->is_bool() && snapshot->get_bool();
  } else if (type != nullptr && *type == "events") {
    const auto* items = member_of(frame, "items");
    if (items != nullptr && items->is_array() && !items->as_array().empty()) {
      cursor = integer_of(member_of(items->as_array().back(), "sequence")).value_or(cursor);
    }
    line["after"] = cursor;
  } else {
    return AttemptEnd::error;
  }
  host.notify_changed(std::move(line));
  return std::nullopt;
}

async::Task<AttemptEnd> host_attempt(std::shared_ptr<remote_host::RemoteHost> host, std::string host_id,
                                     std::int64_t& cursor, std::uint64_t generation) {
  auto ticketing = session_ticket(host, "controller", host_id);
  auto ticket = co_await std::move(ticketing);
  if (!ticket) co_return AttemptEnd::error;
  auto link = host->current_link();
  if (!link) co_return AttemptEnd::error;
  json::Object hello;
  hello["ticket"] = std::move(*ticket);
  hello["after"] = cursor;
  auto opening = open_watch_socket(host, generation, (*link)->socket_url, json::Value(std::move(hello)));
  auto socket = co_await std::move(opening);
  if (!socket) co_return AttemptEnd::error;
  AttemptEnd end = AttemptEnd::ended;
  for (;;) {
    auto next = co_await socket->frames.pop();
    if (!next) {
      end = socket->lost->load() ? AttemptEnd::error : AttemptEnd::ended;
      break;
    }
    if (!is_generation(*host, generation)) break;
    if (auto refused = host_frame(*host, host_id, cursor, *next)) {
      end = *refused;
      break;
    }
  }
  socket->leave();
  co_return end;
}

async::Task<void> watch_host(std::shared_ptr<remote_host::RemoteHost> host, std::string host_id, std::int64_t after,
                             std::uint64_t generation) {
  std::int64_t cursor = after;
  for (;;) {
    if (!is_generation(*host, generation)) co_return;
    auto attempting = host_attempt(host, host_id, cursor, generation);
    const AttemptEnd end = co_await std::move(attempting);
    if (!is_generation(*host, generation)) co_return;
    co_await back_off(host, end);
    if (host->ended.is_cancelled()) co_return;
  }
}

}  // namespace watch_detail

void set_connection_state(const std::shared_ptr<remote_host::RemoteHost>& host, std::string_view state) {
  json::Object copy;
  {
    std::lock_guard guard(host->controller_lock);
    auto& connection = host->controller.connection;
    const auto* kept = connection.if_contains("last_synced_at");
    json::Value synced = kept != nullptr ? *kept : json::Value(nullptr);
    if (state == "connected") synced = time_text::utc_millis(std::chrono::system_clock::now());
    connection = json::Object{{"state", state}, {"last_synced_at", std::move(synced)}};
    copy = connection;
  }
  host->notify_changed(json::Object{{"connection", std::move(copy)}});
}

void spawn_overview_watch(std::shared_ptr<remote_host::RemoteHost> host, std::uint64_t generation) {
  const auto executor = host->executor();
  (void)async::spawn(executor, watch_detail::watch_overview(std::move(host), generation));
}

void spawn_host_watch(std::shared_ptr<remote_host::RemoteHost> host, std::string host_id, std::int64_t after,
                      std::uint64_t generation) {
  const auto executor = host->executor();
  (void)async::spawn(executor, watch_detail::watch_host(std::move(host), std::move(host_id), after, generation));
}

std::string overview_socket_url(std::string_view socket_url) {
  while (socket_url.ends_with("/ws")) socket_url.remove_suffix(3);
  std::string url(socket_url);
  url += "/overview/ws";
  return url;
}

}  // namespace kovra::runtime::remote_control
