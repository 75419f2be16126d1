// The remote link's long waits, as the runtime's test limits leave them.

#include "kovra/runtime/remote_host/link_limits.hpp"

#include "kovra/runtime/services/test_limits.hpp"

namespace kovra::runtime::remote_host {

remote_relay::SocketLimits LinkLimits::socket_limits() const {
  remote_relay::SocketLimits limits;
  limits.idle = idle;
  return limits;
}

const LinkLimits& link_limits() {
  static const LinkLimits limits = [] {
    LinkLimits read;
    read.idle = services::test_limit(services::TestLimits::run, "relay_idle_ms", read.idle);
    read.backoff_cap = services::test_limit(services::TestLimits::run, "relay_backoff_cap_ms", read.backoff_cap);
    read.sync_patience = services::test_limit(services::TestLimits::run, "relay_sync_ms", read.sync_patience);
    return read;
  }();
  return limits;
}

}  // namespace kovra::runtime::remote_host
