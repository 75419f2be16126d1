#pragma once
// What a conversation's runs left behind, as a recovering run's recall reads it: the actions still
// open (with the newest write of each file), the recent settled ones, the approvals still asked
// for and the processes still running, and one action's stored result by its reference.
//
// A stored action or result that is not valid JSON reads as none, so one bad row neither hides
// the others nor fails the read; a column of another storage class than the one expected is
// refused, as a typed read would be. Every operation runs on the caller's locked connection.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::recall {

// The statuses of an action still unresolved; every other status is settled.
inline constexpr std::string_view kUnresolvedStatuses = "('uncertain','executing','prepared')";

// What the recall reads of a long conversation, kept as actions are written so that no read walks
// the conversation's earlier actions or parses their JSON (schema_open_work.cpp): the unresolved
// actions by an index of only those, each conversation's actions that were not reads in the order
// they came, and the newest such action of each file (same target and target label) of a
// conversation. Triggers on `actions` keep the two tables, so every program that writes the
// database keeps them whole.
inline constexpr std::string_view kUnresolvedIndex = "actions_unresolved";
inline constexpr std::string_view kConversationActions = "conversation_actions";
inline constexpr std::string_view kFileHeads = "action_file_heads";

// An unresolved action (uncertain, executing or prepared), or the newest write to a file.
struct OpenAction {
  std::string id;
  std::string status;
  std::optional<std::string> action;  // the stored JSON text
  std::optional<std::string> result;  // the stored JSON text
  bool operator==(const OpenAction&) const = default;
};
Result<std::vector<OpenAction>> open_actions(sqlite::Database& db, std::string_view conversation_id);

// One of the 20 newest settled actions that were not reads, newest first.
struct RecentAction {
  std::string id;
  std::string status;
  std::optional<std::string> driver;
  std::optional<std::string> kind;
  std::optional<std::string> target_label;
};
Result<std::vector<RecentAction>> recent_actions(sqlite::Database& db, std::string_view conversation_id);

struct IdAndStatus {
  std::string id;
  std::string status;
};
Result<std::vector<IdAndStatus>> pending_approvals(sqlite::Database& db, std::string_view conversation_id);
Result<std::vector<IdAndStatus>> running_processes(sqlite::Database& db, std::string_view conversation_id);

// The four reads above for one conversation. A run's opening and every model request after a tool
// call ask for them, and one conversation's turns often come between another's: the connection
// keeps the answers of the last few conversations with the recall counter (Counter::recall) they
// were read under, and answers one again while no action, approval or process record changed and
// no run left its conversation.
struct ConversationRecall {
  std::vector<OpenAction> open_actions;
  std::vector<RecentAction> recent_actions;
  std::vector<IdAndStatus> pending_approvals;
  std::vector<IdAndStatus> running_processes;
};
Result<std::shared_ptr<const ConversationRecall>> conversation_recall(Store::Locked& store,
                                                                      std::string_view conversation_id);

// The open-work report last made of a conversation's recall for a run's model request, kept with
// the rows it was made of: while they hold, the report reads the same and its full copy
// is stored already, so nothing of it is built, written or digested again.
struct KeptReport {
  json::Object answer;    // the report as answered: shortened, or whole when it needed no full copy
  std::string output_id;  // the stored full copy's id; empty when none was stored
};
// The report kept with `rows`, the conversation's recall as conversation_recall answered it; none
// when none was kept or the recall was read again since.
KeptReport* kept_report(Store::Locked& store, std::string_view conversation_id, const ConversationRecall& rows);
// Keeps `report` with `rows` while they are the conversation's recall.
void keep_report(Store::Locked& store, std::string_view conversation_id, const ConversationRecall& rows,
                 KeptReport report);

// What the open-work reports last made of a conversation were made of, so that one made again
// after a change costs what changed: each open action's record and its compact text, by action
// id, with the row it was made of; and the records and the text after them that the full text
// last digested was made of, with its id. A record is taken again only while its row reads the
// same, and an id only for the same pieces: everything here is a function of what it was made of,
// so nothing goes stale. The report's builder (journal recall) fills it.
struct ReportRecord {
  OpenAction row;
  json::Value record;
  std::string text;
};
struct ReportMemo {
  std::unordered_map<std::string, std::shared_ptr<const ReportRecord>> records;
  std::vector<std::shared_ptr<const ReportRecord>> digested;
  std::string digested_tail;
  std::string digested_id;
};
// The conversation's memo, an empty one the first time; the last few conversations' are kept.
ReportMemo& report_memo(Store::Locked& store, std::string_view conversation_id);

// An action of the conversation by its id: its status and stored result text.
struct ActionResult {
  std::string status;
  std::optional<std::string> result;
};
Result<std::optional<ActionResult>> conversation_action(sqlite::Database& db, std::string_view conversation_id,
                                                        std::string_view action_id);

}  // namespace kovra::runtime::store::recall
