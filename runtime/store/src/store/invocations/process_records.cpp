// Process records of runs.

#include "kovra/runtime/store/process_records.hpp"

#include <boost/json.hpp>

#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// A first insert fixes the run, the unit and the timestamp. A later call with the same id replaces
// the status and payload alone, so passing a different run or unit then has no effect. The VALUES
// list is positional and must follow the table's column order.
Result<void> upsert_process_record(Store::Locked& store, std::string_view id, std::string_view run_id,
                                   std::string_view unit, std::string_view status, const json::Value& payload) {
  const std::string text = json::to_string(payload);
  const std::string now = now_rfc3339();
  return detail::exec(store.connection(),
                      "INSERT INTO process_records VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                      "status=excluded.status, payload=excluded.payload",
                      id, run_id, unit, status, std::string_view(text), std::string_view(now));
}

// Rows come in rowid order, and an upsert of a known id updates the row in place, so a process
// keeps its position when its status changes.
Result<std::vector<ProcessRow>> live_process_records(Store::Locked& store) {
  KOVRA_TRY(auto stmt, store.connection().prepare(
                           "SELECT id, run_id, unit, status, payload FROM process_records WHERE status IN " +
                           std::string(kLiveProcessStatuses) + " ORDER BY rowid"));
  std::vector<ProcessRow> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    // A payload that does not parse becomes a null value, so the live process is still listed.
    auto value = json::parse(stmt.column_text(4));
    out.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                   std::string(stmt.column_text(2)), std::string(stmt.column_text(3)),
                   value ? std::move(*value) : json::Value()});
  }
}

Result<json::Array> live_process_payloads(Store::Locked& store) {
  KOVRA_TRY(auto rows, live_process_records(store));
  json::Array out;
  for (auto& row : rows) out.push_back(std::move(row.payload));
  return out;
}

// Statuses are written before the release, because the release passes over a run that still has a
// live process record. If a run has two live records and just one is in `ended`, its holds stay.
Result<void> save_ended_processes(Store::Locked& store, const std::vector<ProcessRow>& ended) {
  for (const auto& row : ended) {
    KOVRA_TRY_VOID(upsert_process_record(store, row.id, row.run_id, row.unit, row.status, row.payload));
  }
  return holds::release_settled_runs(store.connection());
}

}  // namespace kovra::runtime::store
