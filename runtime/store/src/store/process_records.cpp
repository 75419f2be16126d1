// Process records of runs.

#include "kovra/runtime/store/process_records.hpp"

#include <boost/json.hpp>

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Saves the state of processes started by runs and lists the payloads of those not yet finished or
// cleaned up. Saving an id again changes just its status and payload, so the run, unit and time of
// the first insert stay.
Result<void> upsert_process_record(Store::Locked& store, std::string_view id, std::string_view run_id, std::string_view unit,
                                   std::string_view status, const json::Value& payload) {
  const std::string text = json::to_string(payload);
  const std::string now = now_rfc3339();
  return detail::exec(store.connection(),
                      "INSERT INTO process_records VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                      "status=excluded.status, payload=excluded.payload",
                      id, run_id, unit, status, std::string_view(text), std::string_view(now));
}

Result<json::Array> live_process_payloads(Store::Locked& store) {
  KOVRA_TRY(auto stmt, store.connection().prepare(
                           "SELECT payload FROM process_records WHERE status IN ('running','cleanup_unconfirmed')"));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    auto value = json::parse(stmt.column_text(0));
    // An unreadable payload becomes a null element, so the array still has one entry for each live
    // record and callers must expect nulls.
    out.push_back(value ? std::move(*value) : json::Value());
  }
}

}  // namespace kovra::runtime::store
