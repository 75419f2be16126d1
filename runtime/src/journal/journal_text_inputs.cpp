// The person's steering and follow-up messages as the run takes them: each becomes a user message
// of the conversation, in the transcript the next turn's request is planned from.

#include "journal_rows.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::journal {
namespace {

using agent_core::ports::QueuedInput;

Result<std::vector<QueuedInput>> rows_of_kind(sqlite::Database& db, std::string_view run_id, std::string_view kind,
                                              std::string_view status) {
  KOVRA_TRY(auto stmt, store::detail::bound(db,
                                            "SELECT id, text FROM queued_inputs WHERE run_id=?1 AND kind=?2 AND "
                                            "status=?3 ORDER BY rowid",
                                            {run_id, kind, status}));
  std::vector<QueuedInput> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    rows.push_back({std::string(run_id), std::string(stmt.column_text(0)), std::string(kind),
                    json::Value(json::String(stmt.column_text(1)))});
  }
}

Result<bool> consumed(sqlite::Database& db, std::string_view id) {
  return store::detail::ask(db, "SELECT status='consumed' FROM queued_inputs WHERE id=?1", {id});
}

}  // namespace

Result<std::vector<QueuedInput>> take_text_inputs(store::Store::Locked& store, std::string_view run_id,
                                                  std::string_view kind) {
  auto& db = store.connection();
  KOVRA_TRY(const auto conversation, run_conversation(db, run_id));
  KOVRA_TRY(auto pending, rows_of_kind(db, run_id, kind, "pending"));
  if (pending.empty()) return pending;
  KOVRA_TRY_VOID(store::consume_queued_inputs(store, run_id, kind, conversation, run_id));
  // An input a remote check refused was rejected rather than taken.
  std::vector<QueuedInput> taken;
  for (auto& input : pending) {
    KOVRA_TRY(const bool took, consumed(db, input.id));
    if (took) taken.push_back(std::move(input));
  }
  return taken;
}

}  // namespace kovra::runtime::journal
