#pragma once
// The host side's bookkeeping methods: the stored remote configuration, the receipts of relayed
// commands, the conversation commands, the outbox and the grant checks. The desktop app sends them
// over stdio and the remote host calls them in process; both reach this one service, which keeps
// nothing of its own between requests.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::remote_host {

inline constexpr std::array<std::string_view, 9> kRemoteMethods = {
    "remote.admit",  "remote.configuration", "remote.configure", "remote.finish",  "remote.lookup",
    "remote.mutate", "remote.outbox",        "remote.reconcile", "remote.validate"};

inline constexpr std::string_view kUnknownRemoteOperation = "Unknown remote operation";

// Whether `method` is one of the nine.
bool is_remote_method(std::string_view method);

// Answers one of the nine methods; any other name fails with "Unknown remote operation".
async::Task<Result<json::Value>> handle_method(std::string method, json::Value params,
                                               std::shared_ptr<services::RuntimeServices> services);

// The lower-case hex SHA-256 of the command's compact JSON text, members in the order they came.
std::string command_fingerprint(const json::Value& command);

}  // namespace kovra::runtime::remote_host
