// The conversation of a run, the lookup every journal job that publishes for a run starts with.

#include "journal_rows.hpp"

#include "kovra/runtime/store/run_lookups.hpp"

namespace kovra::runtime::journal {

Result<std::string> run_conversation(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto conversation, store::run_conversation_of(db, run_id));
  if (!conversation) return Error::coded("run_not_found", kRunNotFound);
  return std::move(*conversation);
}

}  // namespace kovra::runtime::journal
