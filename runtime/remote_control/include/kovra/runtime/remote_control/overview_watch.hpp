#pragma once
// The controller's live view over a relay WebSocket: the overview watch streams the frames of every
// host of the account, the host watch the event stream of one host. At most one runs at a time: a
// watch task runs only while the controller's watch generation is its own, and whoever changes the
// generation cancels the open socket's token in the same locked step. Each task reconnects by
// itself (5000 ms after an error, 1500 ms after the socket simply ended) and the overview watch
// reports its connection state to the desktop app.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// Stores {"state", "last_synced_at"} as the controller's connection (the time renewed only for
// "connected") and writes the connection line to the desktop app.
void set_connection_state(const std::shared_ptr<remote_host::RemoteHost>& host, std::string_view state);

// Starts the overview watch task of `generation` on the host's executor.
void spawn_overview_watch(std::shared_ptr<remote_host::RemoteHost> host, std::uint64_t generation);
// Starts the watch of one host's event stream from the cursor `after`.
void spawn_host_watch(std::shared_ptr<remote_host::RemoteHost> host, std::string host_id, std::int64_t after,
                      std::uint64_t generation);

// The overview socket's address: `socket_url` without every trailing "/ws", then "/overview/ws".
std::string overview_socket_url(std::string_view socket_url);

}  // namespace kovra::runtime::remote_control
