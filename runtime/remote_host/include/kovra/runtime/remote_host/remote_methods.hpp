#pragma once
// The host side's bookkeeping methods: the stored remote configuration, the receipts of relayed
// commands, the conversation commands, the outbox and the grant checks. The desktop app sends them
// over stdio and the remote host calls them in process; both reach this one service, which keeps
// nothing of its own between requests.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::remote_host {

namespace bookkeeping {

using Services = std::shared_ptr<services::RuntimeServices>;
using Reply = async::Task<Result<json::Value>>;

// The nine methods, one entry each, as the method table's rows name them.
Reply admit(Services services, json::Value params);          // remote.admit
Reply configuration(Services services, json::Value params);  // remote.configuration
Reply configure(Services services, json::Value params);      // remote.configure
Reply finish(Services services, json::Value params);         // remote.finish
Reply lookup(Services services, json::Value params);         // remote.lookup
Reply mutate(Services services, json::Value params);         // remote.mutate
Reply outbox(Services services, json::Value params);         // remote.outbox
Reply reconcile(Services services, json::Value params);      // remote.reconcile
Reply validate(Services services, json::Value params);       // remote.validate

}  // namespace bookkeeping

// The lower-case hex SHA-256 of the command's compact JSON text, members in the order they came.
std::string command_fingerprint(const json::Value& command);

}  // namespace kovra::runtime::remote_host
