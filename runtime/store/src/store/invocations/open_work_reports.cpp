// The stored full open-work reports of a conversation, and which of its runs may have been shown
// each.

#include "kovra/runtime/store/open_work_reports.hpp"

#include <string>

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/savepoint.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/tool_outputs.hpp"

namespace kovra::runtime::store::recall {
namespace {

const std::string& table() {
  static const std::string name(kOpenWorkReports);
  return name;
}

// The conversation's newest run: every run up to it may have been shown the report current then.
constexpr std::string_view kNewestRun = "(SELECT max(rowid) FROM runs WHERE conversation_id=?1)";

// The conversation's (?1) superseded reports that no live run can have been shown. The live runs
// are few and have an index of their own; the unary plus keeps SQLite from walking the
// conversation's every earlier run by its conversation's index instead.
const std::string& unshown_reports() {
  static const std::string sql = "SELECT w.output_id FROM " + table() +
                                 " w WHERE w.conversation_id=?1 AND w.last_run IS NOT NULL AND NOT EXISTS("
                                 "SELECT 1 FROM runs r WHERE r.status IN " +
                                 std::string(kLiveRunStatuses) + " AND +r.conversation_id=?1 AND +r.rowid<=w.last_run)";
  return sql;
}

// `id` (?2) is the conversation's current report: noted as such (again, when an earlier report
// came back), and the one current before it noted as superseded.
Result<void> note_current(sqlite::Database& db, std::string_view id, std::string_view conversation_id) {
  static const std::string current =
      "INSERT INTO " + table() +
      "(conversation_id,output_id,last_run) VALUES(?1,?2,NULL) ON CONFLICT"
      "(conversation_id,output_id) DO UPDATE SET last_run=NULL WHERE last_run IS NOT NULL";
  static const std::string superseded = "UPDATE " + table() + " SET last_run=" + std::string(kNewestRun) +
                                        " WHERE conversation_id=?1 AND output_id!=?2 AND last_run IS NULL";
  KOVRA_TRY_VOID(detail::exec(db, current, conversation_id, id));
  return detail::exec(db, superseded, conversation_id, id);
}

// The outputs first, then their notes: the second statement still finds the same reports, as it
// reads the notes and the runs alone.
Result<void> let_go_of_unshown(sqlite::Database& db, std::string_view conversation_id) {
  static const std::string outputs =
      "DELETE FROM tool_outputs WHERE conversation_id=?1 AND id IN (" + unshown_reports() + ")";
  static const std::string notes =
      "DELETE FROM " + table() + " WHERE conversation_id=?1 AND output_id IN (" + unshown_reports() + ")";
  KOVRA_TRY_VOID(detail::exec(db, outputs, conversation_id));
  return detail::exec(db, notes, conversation_id);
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
  KOVRA_TRY(auto stmt, db.prepare("SELECT id,conversation_id,payload FROM tool_outputs WHERE "
                                  "substr(payload,1,12)='{\"actions\":['"));
  static const std::string note = "INSERT OR IGNORE INTO " + table() +
                                  "(conversation_id,output_id,last_run) VALUES(?1,?2," + std::string(kNewestRun) + ")";
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    const std::string_view id = stmt.column_text(0);
    const std::string_view conversation_id = stmt.column_text(1);
    if (report_output_id(conversation_id, stmt.column_text(2)) != id) continue;
    KOVRA_TRY_VOID(detail::exec(db, note, conversation_id, id));
  }
}

Result<void> store_open_work_report(Store::Locked& store, std::string_view id, std::string_view conversation_id,
                                    std::string_view run_id, std::string_view payload) {
  return savepoint(store, "open_work_report", [&]() -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(add_tool_output_once(db, id, conversation_id, run_id, payload));
    KOVRA_TRY_VOID(note_current(db, id, conversation_id));
    return let_go_of_unshown(db, conversation_id);
  });
}

}  // namespace kovra::runtime::store::recall
