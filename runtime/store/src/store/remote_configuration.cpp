// The hosting switch and its configuration row, and the outbox seeding at the first switch-on.

#include "kovra/runtime/store/remote_configuration.hpp"

namespace kovra::runtime::store::remote {

Result<json::Value> configuration(sqlite::Database&) { return Error::coded("remote_unavailable"); }
Result<json::Value> configure(Store::Locked&, const json::Value&) { return Error::coded("remote_unavailable"); }
Result<bool> remote_on(sqlite::Database&) { return Error::coded("remote_unavailable"); }

}  // namespace kovra::runtime::store::remote
