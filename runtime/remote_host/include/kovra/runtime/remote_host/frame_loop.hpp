#pragma once
// What arrives on the host socket, and the outbox sync that answers it: the frame loop and its
// handlers (ready, synced, controllers_joined, the device-tool frames; `commands` is left unread
// for now), the
// outbox pump that sends one unconfirmed `sync` batch at a time, the ticker that runs it every
// second, and the end of a session whose socket was lost.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/remote_relay/websocket.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;
struct HostSocket;

// Reads every frame of the session's socket until it ends, the token is cancelled or a frame
// fails while the session is current; then cancels the token and performs `session_lost`.
async::Task<void> frame_loop(std::shared_ptr<RemoteHost> host, std::uint64_t generation,
                             std::shared_ptr<HostSocket> socket, remote_relay::SocketReader reader);

// One frame's work. A failure ends the session when it is still current.
async::Task<Result<void>> handle_frame(std::shared_ptr<RemoteHost> host, std::uint64_t connection,
                                       std::string_view text);

// One pump pass: the next outbox page after the acknowledged sequence as one `sync` frame, unless a
// batch waits for its `synced` (past the link's sync patience, link_limits.hpp, the session is
// cancelled instead).
async::Task<void> pump_outbox(std::shared_ptr<RemoteHost> host);

// A pump pass every second, the first at once, until socket `connection` is gone; after each one a
// resource backfill pass is started on its own.
async::Task<void> outbox_ticker(std::shared_ptr<RemoteHost> host, std::uint64_t connection);

// The end of session `generation` on socket `connection`: when both are still current, the socket
// is dropped, "remote_host_reconnecting" recorded, the desktop app told, and the next attempt
// scheduled with jitter.
void session_lost(const std::shared_ptr<RemoteHost>& host, std::uint64_t connection, std::uint64_t generation);

}  // namespace kovra::runtime::remote_host
