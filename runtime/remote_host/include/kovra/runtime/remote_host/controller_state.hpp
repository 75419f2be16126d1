#pragma once
// What this device keeps while it controls the account's other hosts: the watch's generation,
// token, cursors and connection, the controller cache's epoch, whether the relay offers resource
// transfers, and the resource transfers in flight. It lives in the remote host record, beside the
// host state but under locks of its own, each taken briefly and never across a network wait.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

// Whether the relay offers resource transfers: learned by the first transfer, then kept.
enum class ResourcesSupport : std::uint8_t { unknown, supported, unsupported };

// Read and changed only under `RemoteHost::controller_lock`.
struct ControllerState {
  json::Object cursors;  // host id -> last sequence seen
  std::optional<std::vector<std::string>> host_ids;  // of the last overview frame
  json::Object connection = json::Object{{"state", "disconnected"}, {"last_synced_at", nullptr}};
  std::optional<json::Array> selected;  // the host and conversation ids given with the overview watch
  std::uint64_t watch_generation = 0;   // a watch task runs only while this is its own
  std::optional<async::CancellationToken> watch_token;  // cancelling it closes the watch socket
  std::uint64_t cache_epoch = 0;  // a read stores its reply only when the epoch did not move
  ResourcesSupport resources_support = ResourcesSupport::unknown;
};

// One resource fetch shared by every request for the same resource: the first caller to take
// `filling` fetches and fills the outcome, the others wait on `filling` and then read it.
struct ResourceFlight {
  using Outcome = std::variant<json::Value, Error>;  // the reply, or the failure without its params

  static std::shared_ptr<ResourceFlight> make() { return std::make_shared<ResourceFlight>(); }

  void fill(Outcome outcome);
  // The outcome once filled; it never changes after, so every reader shares the one the flight
  // holds (a whole resource is 14 MB of text).
  std::shared_ptr<const Outcome> outcome() const;

  async::AsyncMutex filling;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Outcome> outcome_;
};

// A counting semaphore bounding how many resource transfers run at once; a transfer holds one
// permit from before its first relay request until it ends. Waiters are woken in no set order.
class TransferPermits {
 public:
  explicit TransferPermits(std::size_t permits) : free_(permits) {}
  async::Task<void> acquire();
  void release();

 private:
  std::mutex lock_;
  std::size_t free_;
  async::Notify released_;
};

// The transfers in flight by resource key, under a lock of their own.
struct ResourceFlights {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<ResourceFlight>> by_key;
};

}  // namespace kovra::runtime::remote_host
