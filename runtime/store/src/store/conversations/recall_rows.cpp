// The rows a recovering run's recall reads.

#include "kovra/runtime/store/recall_rows.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::recall {
namespace {

// The unresolved actions through the index of only those, each looked up by its run; and the
// newest action of each file, as the triggers keep them. SQLite's JSON functions fail on malformed
// text, so every read of an action's members goes through json_valid.
const std::string& open_actions_sql() {
  // INDEXED BY makes SQLite refuse the statement if that index cannot serve it, so the status
  // condition has to keep matching the index. CROSS JOIN fixes the order: unresolved actions
  // first, then the run of each. An action found by both halves of the union still comes once,
  // since IN only tests membership. Rows come oldest first.
  static const std::string sql =
      "SELECT a.id,a.status,a.action,a.result FROM actions a WHERE a.id IN (SELECT u.id FROM actions u INDEXED BY " +
      std::string(kUnresolvedIndex) + " CROSS JOIN runs r ON r.id=u.run_id WHERE u.status IN " +
      std::string(kUnresolvedStatuses) + " AND r.conversation_id=?1 UNION ALL SELECT h.action_id FROM " +
      std::string(kFileHeads) + " h WHERE h.conversation_id=?1) ORDER BY a.rowid";
  return sql;
}

// The conversation's actions that were not reads, newest first, until twenty settled ones came.
const std::string& recent_actions_sql() {
  // For malformed text IIF passes NULL, and json_extract of NULL is NULL: the action is still
  // listed, with driver, kind and label empty.
  static const std::string sql =
      "SELECT a.id,a.status,json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver'),"
      "json_extract(IIF(json_valid(a.action),a.action,NULL),'$.kind'),"
      "json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target_label') FROM " +
      std::string(kConversationActions) + " c CROSS JOIN actions a ON a.id=c.action_id WHERE c.conversation_id=?1 " +
      "AND a.status NOT IN " + std::string(kUnresolvedStatuses) + " ORDER BY c.sequence DESC LIMIT 20";
  return sql;
}

constexpr std::string_view kPendingApprovalsSql =
    "SELECT a.id,a.status FROM approvals a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 AND "
    "a.status='pending'";
// The live processes' own index, not every process a run ever started.
const std::string& running_processes_sql() {
  // The IN list looks redundant beside status='running', but it states the index's own condition,
  // which SQLite must see before it will use a partial index; the equality then narrows the rows.
  static const std::string sql =
      "SELECT p.id,p.status FROM process_records p INDEXED BY process_records_live JOIN runs r ON r.id=p.run_id "
      "WHERE p.status IN " + std::string(kLiveProcessStatuses) + " AND p.status='running' AND r.conversation_id=?1";
  return sql;
}

// A text column, or none for NULL; any other storage class is refused, as a typed read would.
Result<std::optional<std::string>> recall_text(const sqlite::Statement& stmt, int column) {
  // The type is asked before the text is read, because column_text may convert the value and leave
  // its type undefined. Without this check an integer 5 would pass as "5".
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

// For columns that must hold a value: NULL is an error here, where recall_text gives none.
Result<std::string> recall_required_text(const sqlite::Statement& stmt, int column) {
  KOVRA_TRY(auto text, recall_text(stmt, column));
  if (!text) {
    return Error::coded(sqlite::kErrorCode, "Invalid column type at index " + std::to_string(column) + ": null");
  }
  return std::move(*text);
}

// Expects a statement with the conversation as its only parameter and id and status as its first
// two columns. One bad row fails the whole read; no partial list is returned.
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
  KOVRA_TRY(auto stmt, detail::bound(db, open_actions_sql(), conversation_id));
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
  KOVRA_TRY(auto stmt, detail::bound(db, recent_actions_sql(), conversation_id));
  std::vector<RecentAction> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    RecentAction action;
    KOVRA_TRY(action.id, recall_required_text(stmt, 0));
    KOVRA_TRY(action.status, recall_required_text(stmt, 1));
    // The three members come from json_extract, which keeps JSON types: a label given as a number,
    // such as 7, arrives as an integer and makes recall_text refuse the read.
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

// Answers from the kept slots when it can, and otherwise reads all four lists and keeps them.
// Slots are ordered by last use, oldest at the front. The rows are shared and const, so a caller's
// copy of the pointer stays good after its slot is dropped.
Result<std::shared_ptr<const ConversationRecall>> conversation_recall(Store::Locked& store,
                                                                      std::string_view conversation_id) {
  auto& kept = store.state().recall;
  const std::uint64_t counter = store.state().counters->value(Counter::recall);
  // One counter covers all conversations: once it differs from the value the slots were read
  // under, every slot goes, along with its report.
  if (kept.counter != counter) {
    kept.slots.clear();
    kept.counter = counter;
  }
  auto& slots = kept.slots;
  const auto found = std::find_if(slots.begin(), slots.end(), [&](const RecallSlots::Slot& slot) {
    return slot.conversation_id == conversation_id;
  });
  if (found != slots.end()) {
    // Moves the slot found to the back without disturbing the others: with A, B, C and a hit on A,
    // the order becomes B, C, A.
    std::rotate(found, found + 1, slots.end());
    return slots.back().rows;
  }
  auto& db = store.connection();
  auto read = std::make_shared<ConversationRecall>();
  // A failure in any of the four reads returns before a slot is added, so an incomplete recall is
  // never kept.
  KOVRA_TRY(read->open_actions, open_actions(db, conversation_id));
  KOVRA_TRY(read->recent_actions, recent_actions(db, conversation_id));
  KOVRA_TRY(read->pending_approvals, pending_approvals(db, conversation_id));
  KOVRA_TRY(read->running_processes, running_processes(db, conversation_id));
  std::shared_ptr<const ConversationRecall> rows = std::move(read);
  // When full, the front slot makes room, being the one unused for longest.
  if (slots.size() == RecallSlots::kKept) slots.erase(slots.begin());
  // The report starts empty, since one made from earlier rows need not fit these; keep_report
  // fills it in.
  slots.push_back(RecallSlots::Slot{std::string(conversation_id), rows, nullptr});
  return rows;
}

namespace {

// Finds the slot that still holds these very rows, by address and not by content: rows read anew
// do not match a caller's older ones. The pointer is good only until conversation_recall next
// moves or drops slots.
RecallSlots::Slot* slot_of(Store::Locked& store, std::string_view conversation_id, const ConversationRecall& rows) {
  auto& kept = store.state().recall;
  if (kept.counter != store.state().counters->value(Counter::recall)) return nullptr;
  for (auto& slot : kept.slots) {
    if (slot.conversation_id == conversation_id && slot.rows.get() == &rows) return &slot;
  }
  return nullptr;
}

}  // namespace

// Null means either that no report was kept or that the rows are no longer the current ones. The
// slot owns the report, so the pointer must not be held across calls that change the slots.
KeptReport* kept_report(Store::Locked& store, std::string_view conversation_id, const ConversationRecall& rows) {
  auto* slot = slot_of(store, conversation_id, rows);
  return slot != nullptr ? slot->report.get() : nullptr;
}

// Does nothing when the rows have been superseded in the meantime, so a report made from old rows
// is not attached to newer ones. Replacing a report ends the life of the one kept_report gave out
// before.
void keep_report(Store::Locked& store, std::string_view conversation_id, const ConversationRecall& rows,
                 KeptReport report) {
  auto* slot = slot_of(store, conversation_id, rows);
  if (slot != nullptr) slot->report = std::make_shared<KeptReport>(std::move(report));
}

// Finds or creates the conversation's memo, with the same order of use and the same limit as the
// slots. conversation_recall does not clear memos when the counter moves, so a memo can outlive
// the rows it was used with.
ReportMemo& report_memo(Store::Locked& store, std::string_view conversation_id) {
  auto& memos = store.state().recall.memos;
  const auto found = std::find_if(memos.begin(), memos.end(), [&](const auto& kept) {
    return kept.first == conversation_id;
  });
  if (found != memos.end()) {
    std::rotate(found, found + 1, memos.end());
    // Moving entries about leaves the memo itself in place, as it sits behind a shared pointer;
    // the reference ends when its entry is pushed out by other conversations.
    return *memos.back().second;
  }
  if (memos.size() == RecallSlots::kKept) memos.erase(memos.begin());
  memos.emplace_back(std::string(conversation_id), std::make_shared<ReportMemo>());
  return *memos.back().second;
}

Result<std::optional<ActionResult>> conversation_action(sqlite::Database& db, std::string_view conversation_id,
                                                        std::string_view action_id) {
  // The join through runs ties the action to the conversation: an id that exists but belongs to
  // another conversation gives none, just like an unknown id.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT a.status,a.result FROM actions a JOIN runs r ON r.id=a.run_id "
                                     "WHERE r.conversation_id=?1 AND a.id=?2",
                                     conversation_id, action_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<ActionResult>();
  return std::optional<ActionResult>(ActionResult{std::string(stmt.column_text(0)), detail::optional_text(stmt, 1)});
}

}  // namespace kovra::runtime::store::recall
