#pragma once
// The runtime's second entry into the dispatcher: calls the remote link makes on behalf of the
// relay service and of devices borrowing this one's tools. No schema check, no admission gates, no
// reply line; the same update gate, routing, readers and handlers.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::transport {

// Whether the relayed entry may call `method`: its row in the method table says so. Only the
// methods the remote link's bookkeeping needs pass: a relayed call skips the request check, so any
// other method is refused.
bool relayable(std::string_view method);

// Dispatches `method` with strong handles taken from `services` and `subsystems` for the call's
// length. Fails with "remote_unavailable" when either is gone, and with `feature_unavailable` for
// a method the relayed entry does not serve.
async::Task<Result<json::Value>> call_relayed(std::weak_ptr<services::RuntimeServices> services,
                                              std::weak_ptr<const session::Subsystems> subsystems, std::string method,
                                              json::Value params);

}  // namespace kovra::runtime::transport
