// Stop requests, recovery records and the reconciliation of provider operations.

#include "kovra/runtime/store/run_recovery.hpp"

#include <boost/json.hpp>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::json {
// Keeps the stored facts needed to stop a run, park it and later settle its provider operations. A
// stop request is a row whose mere presence counts, and require_dispatchable consults it before
// work is sent out. park writes a run's recovery record and reads it back through state, and this
// codec gives that record its JSON form. The receipts at the end find an unresolved provider
// operation and mark it reconciled.
template <>
struct Codec<runtime::store::run_recovery::RunRecovery> : Record<runtime::store::run_recovery::RunRecovery> {
  using T = runtime::store::run_recovery::RunRecovery;
  static constexpr std::string_view name = "RunRecovery";
  static constexpr auto fields() {
    return std::make_tuple(required("generation", &T::generation), required("code", &T::code),
                           required("needs_confirmation", &T::needs_confirmation));
  }
};
}  // namespace kovra::json

namespace kovra::runtime::store::run_recovery {

json::Object RunRecovery::to_value() const { return json::to_json_value(*this).as_object(); }

// Repeating a request does no harm: a conflicting second row is ignored, and stop_requested asks
// only whether one exists.
Result<void> request_stop(sqlite::Database& db, std::string_view run_id) {
  return detail::exec(db, "INSERT OR IGNORE INTO run_stop_requests(run_id) VALUES(?1)", run_id);
}

Result<bool> stop_requested(sqlite::Database& db, std::string_view run_id) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM run_stop_requests WHERE run_id=?1)", run_id);
}

// There are three outcomes: an error when the check could not be made, a refusal when the call
// must not go out, and an empty optional when it may.
Result<std::optional<agent_core::invocation::RejectedBeforeDispatch>> require_dispatchable(sqlite::Database& db,
                                                                                          std::string_view run_id,
                                                                                          bool running) {
  using Refusal = agent_core::invocation::RejectedBeforeDispatch;
  // Autocommit being on means no transaction is open. Without one, a stop could be recorded
  // between this check and whatever the caller writes next.
  if (db.autocommit()) return Error::coded("transaction_required", kDispatchNeedsTransaction);
  KOVRA_TRY(const bool stopped, stop_requested(db, run_id));
  if (!stopped && running) return std::optional<Refusal>();
  // A stop request outranks inactivity: a run that is both stopped and not running is refused as
  // cancelled_before_dispatch.
  return std::optional<Refusal>(
      Refusal{stopped ? "cancelled_before_dispatch" : "run_not_active", std::string(kNoDispatch), json::Value()});
}

Result<RunRecovery> park(sqlite::Database& db, std::string_view run_id, std::string_view code,
                         bool needs_confirmation) {
  // The first park stores generation 1, the next 2, and so on. A bare generation in the update
  // means the stored value and excluded means the new one, so code and needs_confirmation are
  // overwritten while the count carries on.
  KOVRA_TRY_VOID(
      detail::exec(db,
                   "INSERT INTO run_recovery(run_id, generation, code, needs_confirmation) "
                   "VALUES(?1, 1, ?2, ?3) ON CONFLICT(run_id) DO UPDATE SET "
                   "generation=generation+1, code=excluded.code, needs_confirmation=excluded.needs_confirmation",
                   run_id, code, static_cast<std::int64_t>(needs_confirmation)));
  // The generation is worked out inside the database, so the row is read back to learn it.
  KOVRA_TRY(auto parked, state(db, run_id));
  if (!parked) return Error::coded("sqlite", "The recovery record just written is missing");
  return *parked;
}

Result<std::optional<RunRecovery>> state(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT generation, code, needs_confirmation FROM run_recovery WHERE run_id=?1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<RunRecovery>();
  // Tested before the cast to unsigned, which would turn -1 into 18446744073709551615.
  if (stmt.column_int64(0) < 0) return Error::coded("invalid_recovery", "Stored recovery generation is negative");
  return std::optional<RunRecovery>(RunRecovery{static_cast<std::uint64_t>(stmt.column_int64(0)),
                                                std::string(stmt.column_text(1)), stmt.column_int64(2) != 0});
}

}  // namespace kovra::runtime::store::run_recovery

namespace kovra::runtime::store::model_receipts {

Result<std::optional<std::string>> latest_unresolved(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id FROM model_provider_operations WHERE run_id=?1 AND state='unresolved' "
                                     "ORDER BY rowid DESC LIMIT 1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Reconciles an operation only if it belongs to this run, is still unresolved and has no other
// response id recorded. With "a" stored, passing "b" changes nothing and gives false. A repeat of
// a successful call also gives false, because the state is no longer unresolved.
Result<bool> audit(sqlite::Database& db, std::string_view operation_id, std::string_view run_id,
                   std::string_view response_id) {
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE model_provider_operations SET state='reconciled', response_id=?3 WHERE id=?1 "
                              "AND run_id=?2 AND state='unresolved' AND (response_id IS NULL OR response_id=?3)",
                              operation_id, run_id, response_id));
  // The count belongs to the latest completed write on this connection, so no other write may come
  // between the update and this line.
  return db.changes() == 1;
}

}  // namespace kovra::runtime::store::model_receipts
