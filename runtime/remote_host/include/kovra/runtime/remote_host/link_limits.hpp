#pragma once
// The remote link's long waits: the relay socket's idle limit (a silence that long ends the
// socket), the longest reconnect back-off of the host session, and the patience with a sync batch
// the relay does not confirm. A test may shorten each through the runtime's test limits
// (KOVRA_RUN_TEST_LIMITS items relay_idle_ms, relay_backoff_cap_ms, relay_sync_ms) so that its
// checks of them take seconds; a product build keeps them.

#include <chrono>

#include "kovra/remote_relay/websocket.hpp"

namespace kovra::runtime::remote_host {

struct LinkLimits {
  std::chrono::milliseconds idle = remote_relay::SocketLimits{}.idle;
  std::chrono::milliseconds backoff_cap{30000};
  std::chrono::milliseconds sync_patience{30000};

  // The socket limits of a relay socket (the host session's and the controller's watches).
  remote_relay::SocketLimits socket_limits() const;
};

// Read from the environment once, on first use.
const LinkLimits& link_limits();

}  // namespace kovra::runtime::remote_host
