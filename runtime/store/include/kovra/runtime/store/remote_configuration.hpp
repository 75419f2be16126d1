#pragma once
// Whether this device hosts for the account, and the configuration that carries the grant: the one
// row of `remote_configuration`. The first switch from off to on marks the outbox as recording for
// good and, when the outbox is empty, seeds it with every conversation and message.
//
// Every operation runs on the caller's locked connection.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::remote {

// {"enabled": bool, "configuration": object}, as stored.
Result<json::Value> configuration(sqlite::Database& db);

// `params` is {"enabled": bool, "configuration": object}; answers the configuration read back.
// The row, the marker and the seeding commit together.
Result<json::Value> configure(Store::Locked& store, const json::Value& params);

}  // namespace kovra::runtime::store::remote
