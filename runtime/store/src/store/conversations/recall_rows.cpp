// The rows a recovering run's recall reads.

#include "kovra/runtime/store/recall_rows.hpp"

#include <sqlite3.h>

#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::recall {
namespace {

// SQLite's JSON functions fail on malformed text, so every read of an action's members goes
// through json_valid.
constexpr std::string_view kOpenActionsSql =
    "SELECT a.id,a.status,a.action,a.result FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 "
    "AND (a.status IN ('uncertain','executing','prepared') OR (json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver')='files' AND "
    "COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),'$.effect'),'unknown')!='read' AND a.rowid=(SELECT MAX(b.rowid) FROM actions b "
    "JOIN runs br ON br.id=b.run_id WHERE br.conversation_id=?1 AND json_extract(IIF(json_valid(b.action),b.action,NULL),'$.driver')='files' AND "
    "COALESCE(json_extract(IIF(json_valid(b.action),b.action,NULL),'$.effect'),'unknown')!='read' AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target_label')=json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target_label') AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target')=json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target')))) ORDER BY a.rowid";
constexpr std::string_view kRecentActionsSql =
    "SELECT a.id,a.status,json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver'),json_extract(IIF(json_valid(a.action),a.action,NULL),'$.kind'),"
    "json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target_label') FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 "
    "AND a.status NOT IN ('uncertain','executing','prepared') AND "
    "COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),'$.effect'),'unknown')!='read' ORDER BY a.rowid DESC LIMIT 20";
constexpr std::string_view kPendingApprovalsSql =
    "SELECT a.id,a.status FROM approvals a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 AND "
    "a.status='pending'";
// The live processes' own index, not every process a run ever started.
const std::string& running_processes_sql() {
  static const std::string sql =
      "SELECT p.id,p.status FROM process_records p INDEXED BY process_records_live JOIN runs r ON r.id=p.run_id "
      "WHERE p.status IN " + std::string(kLiveProcessStatuses) + " AND p.status='running' AND r.conversation_id=?1";
  return sql;
}

// A text column, or none for NULL; any other storage class is refused, as a typed read would.
Result<std::optional<std::string>> recall_text(const sqlite::Statement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT:
      return std::optional<std::string>(std::string(stmt.column_text(column)));
    default:
      return Error::coded(sqlite::kErrorCode,
                          "Invalid column type at index " + std::to_string(column) + ": not text");
  }
}

Result<std::string> recall_required_text(const sqlite::Statement& stmt, int column) {
  KOVRA_TRY(auto text, recall_text(stmt, column));
  if (!text) {
    return Error::coded(sqlite::kErrorCode, "Invalid column type at index " + std::to_string(column) + ": null");
  }
  return std::move(*text);
}

Result<std::vector<IdAndStatus>> id_status_rows(sqlite::Database& db, std::string_view sql,
                                                std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, sql, conversation_id));
  std::vector<IdAndStatus> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    IdAndStatus record;
    KOVRA_TRY(record.id, recall_required_text(stmt, 0));
    KOVRA_TRY(record.status, recall_required_text(stmt, 1));
    out.push_back(std::move(record));
  }
}

}  // namespace

Result<std::vector<OpenAction>> open_actions(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, kOpenActionsSql, conversation_id));
  std::vector<OpenAction> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    OpenAction action;
    KOVRA_TRY(action.id, recall_required_text(stmt, 0));
    KOVRA_TRY(action.status, recall_required_text(stmt, 1));
    KOVRA_TRY(action.action, recall_text(stmt, 2));
    KOVRA_TRY(action.result, recall_text(stmt, 3));
    out.push_back(std::move(action));
  }
}

Result<std::vector<RecentAction>> recent_actions(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, kRecentActionsSql, conversation_id));
  std::vector<RecentAction> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    RecentAction action;
    KOVRA_TRY(action.id, recall_required_text(stmt, 0));
    KOVRA_TRY(action.status, recall_required_text(stmt, 1));
    KOVRA_TRY(action.driver, recall_text(stmt, 2));
    KOVRA_TRY(action.kind, recall_text(stmt, 3));
    KOVRA_TRY(action.target_label, recall_text(stmt, 4));
    out.push_back(std::move(action));
  }
}

Result<std::vector<IdAndStatus>> pending_approvals(sqlite::Database& db, std::string_view conversation_id) {
  return id_status_rows(db, kPendingApprovalsSql, conversation_id);
}

Result<std::vector<IdAndStatus>> running_processes(sqlite::Database& db, std::string_view conversation_id) {
  return id_status_rows(db, running_processes_sql(), conversation_id);
}

Result<std::shared_ptr<const ConversationRecall>> conversation_recall(Store::Locked& store,
                                                                      std::string_view conversation_id) {
  auto& state = store.state();
  const std::uint64_t counter = state.counters->value(Counter::recall);
  if (state.recall && state.recall->conversation_id == conversation_id && state.recall->counter == counter) {
    return state.recall->rows;
  }
  auto& db = store.connection();
  auto read = std::make_shared<ConversationRecall>();
  KOVRA_TRY(read->open_actions, open_actions(db, conversation_id));
  KOVRA_TRY(read->recent_actions, recent_actions(db, conversation_id));
  KOVRA_TRY(read->pending_approvals, pending_approvals(db, conversation_id));
  KOVRA_TRY(read->running_processes, running_processes(db, conversation_id));
  std::shared_ptr<const ConversationRecall> rows = std::move(read);
  state.recall = RecallSlot{std::string(conversation_id), counter, rows};
  return rows;
}

Result<std::optional<ActionResult>> conversation_action(sqlite::Database& db, std::string_view conversation_id,
                                                        std::string_view action_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT a.status,a.result FROM actions a JOIN runs r ON r.id=a.run_id "
                                     "WHERE r.conversation_id=?1 AND a.id=?2",
                                     conversation_id, action_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<ActionResult>();
  return std::optional<ActionResult>(ActionResult{std::string(stmt.column_text(0)), detail::optional_text(stmt, 1)});
}

}  // namespace kovra::runtime::store::recall
