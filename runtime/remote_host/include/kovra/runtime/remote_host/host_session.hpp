#pragma once
// The host session: the task that brings this device's socket to the relay up (device record,
// features, session ticket, WebSocket, hello) and keeps it, the socket's one writer, the frames
// every other part of the remote layer sends through it, and the forwarder of device events.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::remote_relay {
struct SocketTarget;
class SocketWriter;
}

namespace kovra::runtime::remote_host {

class RemoteHost;

// What the host state holds of a connected session.
struct HostSocket {
  async::Queue<std::string> outbound;  // whole text frames for the session's one writer
  async::CancellationToken cancel;     // ends the writer and the frame loop
  std::uint64_t connection = 0;        // the socket generation: this socket's number
  // The ready frame of this socket announced "device_receipt_v1" (read under the host lock).
  bool device_receipts = false;
};

// One `device.` event line as the stdout writer's tap copied it.
struct DeviceEvent {
  std::string kind;
  json::Value data;
};

// One session attempt of `generation`; on failure it records the code and schedules the next.
async::Task<void> run_session(std::shared_ptr<RemoteHost> host, std::uint64_t generation);

// Sends the queued frames in order until the token is cancelled or the queue has no more; a write
// that fails cancels the token. Then closes the socket (a close counts as a write).
async::Task<void> socket_writer(remote_relay::SocketWriter writer, async::Queue<std::string> outbound,
                                async::CancellationToken cancel);

// Takes the device events until the channel closes, each framed for the relay or dropped.
async::Task<void> forward_device_events(async::Queue<DeviceEvent> events, std::weak_ptr<RemoteHost> host);

// Where the stored socket URL points: the checked URL's host and port (the scheme's default when
// it has none) and its path and query as written. "remote_unavailable" when it does not parse.
Result<remote_relay::SocketTarget> socket_target(std::string_view socket_url);

// Frames to the relay. Both serialise the value as compact JSON and push it on the attached
// socket's queue; with no socket, or (the second) when the socket or the relay generation moved
// on, the frame is dropped without a word.
void send_frame(RemoteHost& host, const json::Value& frame);
void send_frame_if_current(RemoteHost& host, std::uint64_t connection, std::uint64_t relay_generation,
                           const json::Value& frame);

// A socket is attached and `connection` is its number.
bool socket_attached(const RemoteHost& host, std::uint64_t connection);
// The host is connected and `generation` is the current session generation.
bool session_connected(const RemoteHost& host, std::uint64_t generation);
// `features` holds exactly `name`.
bool has_feature(const json::Array& features, std::string_view name);

}  // namespace kovra::runtime::remote_host
