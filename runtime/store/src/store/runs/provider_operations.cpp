// The provider operation rows of model calls.

#include "kovra/runtime/store/provider_operations.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

// Keeps one row per model call, keyed by the stream id, and narrows later changes by the row's
// state. The insert names no state, so a new row takes the table's default, while both updates
// match only rows whose state is 'started'.
Result<void> record_provider_operation(sqlite::Database& db, std::string_view stream_id, std::string_view run_id,
                                       std::string_view provider, std::string_view model,
                                       std::string_view fingerprint) {
  return detail::exec(db,
                      "INSERT INTO model_provider_operations(id,run_id,provider,model,fingerprint) "
                      "VALUES(?1,?2,?3,?4,?5)",
                      stream_id, run_id, provider, model, fingerprint);
}

Result<bool> record_response_identity(sqlite::Database& db, std::string_view stream_id, std::string_view provider,
                                      std::string_view response_id) {
  // Repeating the same response id still matches the row and gives true. A different id after one
  // is stored, another provider or a state other than 'started' matches nothing and gives false,
  // not an error.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE model_provider_operations SET response_id=?3 WHERE id=?1 AND provider=?2 AND "
                              "state='started' AND (response_id IS NULL OR response_id=?3)",
                              stream_id, provider, response_id));
  return db.changes() == 1;
}

Result<void> leave_operation_unresolved(sqlite::Database& db, std::string_view stream_id) {
  return detail::exec(db, "UPDATE model_provider_operations SET state='unresolved' WHERE id=?1 AND state='started'",
                      stream_id);
}

}  // namespace kovra::runtime::store
