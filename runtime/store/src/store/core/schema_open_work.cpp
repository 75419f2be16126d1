// What a run reads of its conversation's open work before every model request: the recall of the
// open and recent actions (recall_rows.hpp) and the calls still unresolved (invocation_rows.hpp).
// The recall: a run asks
// for them before its first model request and after every tool call, so they must cost what is
// open, not what the conversation did before: the unresolved actions lie in an index of only
// those, and two tables written by triggers as actions come hold each conversation's actions that
// were not reads, in the order they came, and the newest such action of each of its files. A
// trigger parses an action's JSON once, as it is written; the reads parse none but the rows they
// answer.

#include <string>

#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/open_work_reports.hpp"
#include "kovra/runtime/store/recall_rows.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations::ddl {
namespace {

// A member of a row's action, or NULL where the action is not valid JSON: json_extract fails on
// malformed text, and a trigger's failure would fail the write of the action itself.
std::string member(std::string_view row, std::string_view name) {
  return "json_extract(IIF(json_valid(" + std::string(row) + ".action)," + std::string(row) + ".action,NULL),'$." +
         std::string(name) + "')";
}

// The conditions of the recall's statements on an action: not a read (an action without an effect
// counts as one of unknown effect), and a write of a named file.
std::string not_a_read(std::string_view row) { return "COALESCE(" + member(row, "effect") + ",'unknown')!='read'"; }
std::string names_a_file(std::string_view row) {
  return member(row, "driver") + "='files' AND " + member(row, "target") + " IS NOT NULL AND " +
         member(row, "target_label") + " IS NOT NULL";
}

// The statements that add the actions `row` read from `source` (a FROM clause with its run `r`
// and a WHERE) to both tables, in `order`. A file's newest action is the one inserted last: a new
// row's rowid is above every other's.
std::string adds(std::string_view row, std::string_view source, std::string_view order = {}) {
  const std::string r(row);
  const std::string from = " " + std::string(source) + " AND " + not_a_read(row);
  return "INSERT OR REPLACE INTO " + std::string(recall::kConversationActions) +
         "(conversation_id,sequence,action_id) SELECT r.conversation_id," + r + ".rowid," + r + ".id" + from +
         std::string(order) + ";\nINSERT INTO " + std::string(recall::kFileHeads) +
         "(conversation_id,target,target_label,action_id) SELECT r.conversation_id," + member(row, "target") + "," +
         member(row, "target_label") + "," + r + ".id" + from + " AND " + names_a_file(row) + std::string(order) +
         " ON CONFLICT(conversation_id,target,target_label) DO UPDATE SET action_id=excluded.action_id;\n";
}

}  // namespace

// The targets keep the value json_extract gives (the columns have no type), so a file's key
// compares as the actions' members compare. An action's run never changes its conversation, and
// actions go only with their conversation, which removes its rows of both tables first; a removed
// action takes its own rows with it.
const std::string& recall_reads() {
  static const std::string ddl = [] {
    const std::string actions(recall::kConversationActions);
    const std::string heads(recall::kFileHeads);
    const std::string run_of_old = "(SELECT conversation_id FROM runs WHERE id=old.run_id)";
    return "CREATE INDEX IF NOT EXISTS " + std::string(recall::kUnresolvedIndex) +
           " ON actions(run_id) WHERE status IN " + std::string(recall::kUnresolvedStatuses) + ";\n" +
           "CREATE TABLE IF NOT EXISTS " + actions +
           "(conversation_id TEXT NOT NULL, sequence INTEGER NOT NULL, action_id TEXT NOT NULL, "
           "PRIMARY KEY(conversation_id, sequence)) WITHOUT ROWID;\n" +
           "CREATE TABLE IF NOT EXISTS " + heads +
           "(conversation_id TEXT NOT NULL, target NOT NULL, target_label NOT NULL, action_id TEXT NOT NULL, "
           "PRIMARY KEY(conversation_id, target, target_label)) WITHOUT ROWID;\n" +
           "CREATE TRIGGER IF NOT EXISTS actions_recall_added AFTER INSERT ON actions BEGIN\n" +
           adds("new", "FROM runs r WHERE r.id=new.run_id") +
           "END;\n" + "CREATE TRIGGER IF NOT EXISTS actions_recall_gone AFTER DELETE ON actions BEGIN\n" +
           "DELETE FROM " + actions + " WHERE conversation_id=" + run_of_old + " AND sequence=old.rowid;\n" +
           "DELETE FROM " + heads + " WHERE conversation_id=" + run_of_old + " AND target=" + member("old", "target") +
           " AND target_label=" + member("old", "target_label") + " AND action_id=old.id;\nEND;\n";
  }();
  return ddl;
}

// The rows of both tables for the actions a database already holds, oldest first, so each file's
// newest action is the last one written.
const std::string& recall_fill() {
  static const std::string sql = "DELETE FROM " + std::string(recall::kConversationActions) + ";\nDELETE FROM " +
                                 std::string(recall::kFileHeads) + ";\n" +
                                 adds("a", "FROM actions a JOIN runs r ON r.id=a.run_id WHERE true",
                                      " ORDER BY a.rowid");
  return sql;
}

// The calls without a settled result, by conversation in call order, as the read of them asks.
const std::string& open_calls() {
  static const std::string ddl = "CREATE INDEX IF NOT EXISTS " + std::string(invocations::kUnresolvedCallsIndex) +
                                 " ON tool_invocations(conversation_id, call_sequence, ordinal) WHERE " +
                                 std::string(invocations::kUnresolvedCallCondition) + ";\n";
  return ddl;
}

// The stored full reports of each conversation, and which of its runs can have been shown each.
const std::string& report_notes() {
  static const std::string ddl = "CREATE TABLE IF NOT EXISTS " + std::string(recall::kOpenWorkReports) +
                                 "(conversation_id TEXT NOT NULL, output_id TEXT NOT NULL, last_run INTEGER, "
                                 "PRIMARY KEY(conversation_id, output_id)) WITHOUT ROWID;\n";
  return ddl;
}

}  // namespace kovra::runtime::store::migrations::ddl
