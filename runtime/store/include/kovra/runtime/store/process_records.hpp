#pragma once
// The processes the shell tool started for runs, one row each, so that after a crash the runtime
// knows which of them may still be alive.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


// Written when a process starts and on every status change; a later write changes only the
// status and the payload.
Result<void> upsert_process_record(Store::Locked& store, std::string_view id, std::string_view run_id, std::string_view unit,
                                   std::string_view status, const json::Value& payload);
// The payloads of the processes that may still be alive (null where a payload is not JSON).
Result<json::Array> live_process_payloads(Store::Locked& store);

}  // namespace kovra::runtime::store
