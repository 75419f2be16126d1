// The stored full open-work reports of a conversation and the runs shown each.

#include "kovra/runtime/store/open_work_reports.hpp"

#include <string>

#include "kovra/base/sha256.hpp"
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

std::string report_output_id(std::string_view conversation_id, std::string_view report_text) {
  Sha256 digest;
  digest.update(conversation_id);
  digest.update(":");
  digest.update(report_text);
  const auto bytes = digest.finish();
  const std::string hex = to_hex(bytes.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

Result<void> note_earlier_reports(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT id,conversation_id,run_id,payload FROM tool_outputs WHERE "
                                  "substr(payload,1,12)='{\"actions\":['"));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    const std::string_view id = stmt.column_text(0);
    const std::string_view conversation_id = stmt.column_text(1);
    if (report_output_id(conversation_id, stmt.column_text(3)) != id) continue;
    KOVRA_TRY_VOID(note_report_shown(db, id, conversation_id, stmt.column_text(2)));
  }
}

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
