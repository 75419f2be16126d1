// The owner of an open answer stream, and the close of one that ended without its message.

#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/provider_operations.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

Result<std::optional<StreamOwner>> stream_owner(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT run_id, conversation_id FROM model_streams WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StreamOwner>();
  return std::optional<StreamOwner>(StreamOwner{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

// Returns true when the stream had text that was kept as history, and false when it was empty or
// no row has this id.
Result<bool> close_stream(Store::Locked& store, std::string_view id) {
  auto& db = store.connection();
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT run_id, content FROM model_streams WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return false;
  const std::string run_id(stmt.column_text(0));
  const bool kept = !stmt.column_text(1).empty();
  // The run id and the flag are copied out first because column text does not outlive the reset,
  // which ends the read before the writes to the same table.
  stmt.reset();
  KOVRA_TRY_VOID(leave_operation_unresolved(db, id));
  if (kept) {
    // This settles by run, so any other stream open in the same run is settled too; the empty case
    // below deletes this row alone.
    KOVRA_TRY_VOID(settle_interrupted_streams(store, run_id));
  } else {
    KOVRA_TRY_VOID(detail::exec(db, "DELETE FROM model_streams WHERE id=?1", id));
  }
  return kept;
}

}  // namespace kovra::runtime::store
