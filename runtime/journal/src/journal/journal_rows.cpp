// The conversation of a run, the lookup every journal job that publishes for a run starts with.

#include "journal_rows.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::journal {

Result<std::string> run_conversation(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT conversation_id FROM runs WHERE id=?1", run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error("run_not_found", std::string(kRunNotFound));
  return std::string(stmt.column_text(0));
}

}  // namespace kovra::runtime::journal
