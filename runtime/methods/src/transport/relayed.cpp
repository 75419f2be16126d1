// The relayed entry.

#include "kovra/runtime/transport/relayed.hpp"

#include <algorithm>
#include <array>

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/transport/dispatch.hpp"

namespace kovra::runtime::transport {
namespace {

// Sorted.
constexpr std::array<std::string_view, 25> kRelayable = {
    "agent.stop",
    "conversation.resource.get",
    "conversation.submission.get",
    "device.tools.approve",
    "device.tools.bind",
    "device.tools.cancel",
    "device.tools.configure",
    "device.tools.execute",
    "device.tools.reconcile",
    "device.tools.release",
    "device.tools.revoke",
    "device.tools.status",
    "device.tools.suspend",
    "remote.admit",
    "remote.configuration",
    "remote.configure",
    "remote.finish",
    "remote.lookup",
    "remote.mutate",
    "remote.outbox",
    "remote.reconcile",
    "remote.validate",
    "resources.backfill",
    "submission.remote.bind",
    "submission.remote.get",
};

}  // namespace

// Binary search is only right while the list stays in byte order: a name added out of place could
// be refused although it is listed. The match is exact, so `conversation.get` is refused here even
// though it has a route.
bool relayable(std::string_view method) {
  return std::binary_search(kRelayable.begin(), kRelayable.end(), method);
}

// Holding only a weak handle, a pending relayed call does not by itself keep the services alive.
// Once they are gone, the answer is `remote_unavailable` for any name, because that check comes
// first.
async::Task<Result<json::Value>> call_relayed(std::weak_ptr<services::RuntimeServices> services, std::string method,
                                              json::Value params) {
  auto strong = services.lock();
  if (!strong) co_return Error::coded("remote_unavailable");
  // This must read `method` before the next statement moves it away.
  if (!relayable(method)) co_return rpc::service_error("feature_unavailable");
  auto dispatched = dispatch(std::move(strong), std::move(method), std::move(params));
  auto outcome = co_await std::move(dispatched);
  co_return outcome;
}

}  // namespace kovra::runtime::transport
