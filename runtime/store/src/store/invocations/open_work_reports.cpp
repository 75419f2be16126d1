// The stored full open-work reports of a conversation and the runs shown each.

#include "kovra/runtime/store/open_work_reports.hpp"

#include <string>

#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/savepoint.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/tool_outputs.hpp"

namespace kovra::runtime::store::recall {
namespace {

// The conversation's (?1) reports other than the one just stored (?2) that no live run was shown.
const std::string& unshown_reports() {
  static const std::string sql = "SELECT w.output_id FROM " + std::string(kOpenWorkReports) +
                                 " w WHERE w.conversation_id=?1 AND w.output_id!=?2 EXCEPT SELECT l.output_id FROM " +
                                 std::string(kOpenWorkReports) +
                                 " l JOIN runs r ON r.id=l.run_id WHERE l.conversation_id=?1 AND r.status IN " +
                                 std::string(kLiveRunStatuses);
  return sql;
}

// The outputs first, then the notes that named them: the second statement still finds the same
// reports, as it reads the notes alone.
Result<void> let_go_of_unshown(sqlite::Database& db, std::string_view id, std::string_view conversation_id) {
  static const std::string outputs =
      "DELETE FROM tool_outputs WHERE conversation_id=?1 AND id IN (" + unshown_reports() + ")";
  static const std::string notes = "DELETE FROM " + std::string(kOpenWorkReports) +
                                   " WHERE conversation_id=?1 AND output_id IN (" + unshown_reports() + ")";
  KOVRA_TRY_VOID(detail::exec(db, outputs, conversation_id, id));
  return detail::exec(db, notes, conversation_id, id);
}

}  // namespace

Result<void> note_report_shown(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                               std::string_view run_id) {
  static const std::string sql =
      "INSERT OR IGNORE INTO " + std::string(kOpenWorkReports) + "(conversation_id,output_id,run_id) VALUES(?1,?2,?3)";
  return detail::exec(db, sql, conversation_id, id, run_id);
}

Result<void> store_open_work_report(Store::Locked& store, std::string_view id, std::string_view conversation_id,
                                    std::string_view run_id, std::string_view payload) {
  return savepoint(store, "open_work_report", [&]() -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(add_tool_output_once(db, id, conversation_id, run_id, payload));
    const bool stored = db.changes() > 0;
    KOVRA_TRY_VOID(note_report_shown(db, id, conversation_id, run_id));
    if (!stored) return ok();
    return let_go_of_unshown(db, id, conversation_id);
  });
}

}  // namespace kovra::runtime::store::recall
