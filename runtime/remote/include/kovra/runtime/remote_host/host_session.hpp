#pragma once
// The host session: the task that brings this device's socket to the relay up (device record,
// features, session ticket, WebSocket, hello) and keeps it, and the forwarder of device events.

#include <cstdint>
#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/queue.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// What the host state holds of a connected session.
struct HostSocket {
  async::Queue<std::string> outbound;  // whole text frames for the session's one writer
  async::CancellationToken cancel;     // ends the writer and the frame loop
  std::uint64_t connection = 0;
};

// One `device.` event line as the stdout writer's tap copied it.
struct DeviceEvent {
  std::string kind;
  json::Value data;
};

// One session attempt of `generation`; on failure it records the code and schedules the next.
async::Task<void> run_session(std::shared_ptr<RemoteHost> host, std::uint64_t generation);

// Takes the device events until the channel closes.
async::Task<void> forward_device_events(async::Queue<DeviceEvent> events, std::weak_ptr<RemoteHost> host);

}  // namespace kovra::runtime::remote_host
