#pragma once
// The processes the shell tool started for runs, one row each, so that after a crash the runtime
// knows which of them may still be alive.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// The statuses of a record whose process may still be alive, as an SQL list: the start-up's
// partial index of such records (`process_records_live`) has the same condition.
inline constexpr std::string_view kLiveProcessStatuses = "('running','cleanup_unconfirmed')";

// One stored process record; `payload` is null where the stored text is not JSON.
struct ProcessRow {
  std::string id;
  std::string run_id;
  std::string unit;
  std::string status;
  json::Value payload;
};

// Written when a process starts and on every status change; a later write changes only the
// status and the payload.
Result<void> upsert_process_record(Store::Locked& store, std::string_view id, std::string_view run_id,
                                   std::string_view unit, std::string_view status, const json::Value& payload);
// The records of the processes that may still be alive, in the order stored.
Result<std::vector<ProcessRow>> live_process_records(Store::Locked& store);
// Their payloads alone.
Result<json::Array> live_process_payloads(Store::Locked& store);
// At start-up, records whose processes are confirmed gone: each saved with its status and payload,
// then what their settled runs held for cleanup is released. Inside the caller's transaction.
Result<void> save_ended_processes(Store::Locked& store, const std::vector<ProcessRow>& ended);

}  // namespace kovra::runtime::store
