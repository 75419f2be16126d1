// The host session task and the device-event forwarder.

#include "kovra/runtime/remote_host/host_session.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

async::Task<void> run_session(std::shared_ptr<RemoteHost> host, std::uint64_t generation) {
  std::lock_guard guard(host->host_lock);
  if (host->state.pending_start == generation) host->state.pending_start.reset();
  if (generation == host->state.generation) host->state.last_error = "remote_unavailable";
  co_return;
}

async::Task<void> forward_device_events(async::Queue<DeviceEvent> events, std::weak_ptr<RemoteHost>) {
  // Device events are not framed for the relay yet: each is taken and dropped.
  while (co_await events.pop()) {
  }
}

}  // namespace kovra::runtime::remote_host
