// Open work and recent actions of a conversation, for the recovery context of a run.

#include "kovra/runtime/history/recall.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::runtime::history {
namespace {

// SQLite's JSON functions fail on malformed text, so every read of an action's members goes
// through json_valid: one bad row must neither hide the others nor fail the whole read.
constexpr std::string_view kOpenActionsSql =
    "SELECT a.id,a.status,a.action,a.result FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 "
    "AND (a.status IN ('uncertain','executing','prepared') OR (json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver')='files' AND "
    "COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),'$.effect'),'unknown')!='read' AND a.rowid=(SELECT MAX(b.rowid) FROM actions b "
    "JOIN runs br ON br.id=b.run_id WHERE br.conversation_id=?1 AND json_extract(IIF(json_valid(b.action),b.action,NULL),'$.driver')='files' AND "
    "COALESCE(json_extract(IIF(json_valid(b.action),b.action,NULL),'$.effect'),'unknown')!='read' AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target_label')=json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target_label') AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target')=json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target')))) ORDER BY a.rowid";
// Reaches the conversation through the approval's run, so pending approvals of its earlier runs
// are found as well.
constexpr std::string_view kPendingApprovalsSql =
    "SELECT a.id,a.status FROM approvals a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 AND "
    "a.status='pending'";
constexpr std::string_view kRunningProcessesSql =
    "SELECT p.id,p.status FROM process_records p JOIN runs r ON r.id=p.run_id WHERE r.conversation_id=?1 AND "
    "p.status='running'";
// The id is derived from the content, so storing the same report again hits the existing row and
// is ignored; that row keeps the run id it was first stored with. The values are positional and
// must follow the table's column order.
constexpr std::string_view kStoreReportSql = "INSERT OR IGNORE INTO tool_outputs VALUES(?1,?2,?3,?4)";
// The complement of the unresolved statuses, newest first and at most 20 rows. A missing effect
// counts as `unknown`, not as a read, so an action whose JSON does not parse is still listed, with
// null driver, kind and resource.
constexpr std::string_view kRecentActionsSql =
    "SELECT a.id,a.status,json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver'),json_extract(IIF(json_valid(a.action),a.action,NULL),'$.kind'),"
    "json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target_label') FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id=?1 "
    "AND a.status NOT IN ('uncertain','executing','prepared') AND "
    "COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),'$.effect'),'unknown')!='read' ORDER BY a.rowid DESC LIMIT 20";

constexpr std::string_view kAuthority = "journal evidence only; current grants and remote checks remain authoritative";
constexpr std::string_view kReadWith = "conversation_read(output_ref, offset, limit)";
// Holds because `shortened` drops only settled records; the unresolved ones are all kept.
constexpr std::string_view kRetainedNote =
    "Older verified file evidence is retained in encrypted history; unresolved actions above are complete.";

// These three statuses are also spelled out in `kOpenActionsSql` and, negated, in
// `kRecentActionsSql`. Change all three together, or an action could be counted as settled here
// while the queries treat it as open.
bool unresolved(std::string_view status) {
  return status == "uncertain" || status == "executing" || status == "prepared";
}

// A text column, or none for NULL; any other storage class is refused, as a typed read would.
Result<std::optional<std::string>> text_column(const sqlite::Statement& stmt, int column) {
  // The storage class is checked before the text is read, because SQLite would otherwise convert a
  // number to text silently.
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT:
      return std::optional<std::string>(std::string(stmt.column_text(column)));
    default:
      return Error(std::string(sqlite::kErrorCode),
                   "Invalid column type at index " + std::to_string(column) + ": not text");
  }
}

// For columns a record cannot do without: a NULL in column 0 ends the read with "Invalid column
// type at index 0: null".
Result<std::string> required_text(const sqlite::Statement& stmt, int column) {
  KOVRA_TRY(auto text, text_column(stmt, column));
  if (!text) {
    return Error(std::string(sqlite::kErrorCode), "Invalid column type at index " + std::to_string(column) + ": null");
  }
  return std::move(*text);
}

json::Value text_or_null(std::optional<std::string> text) {
  return text ? json::Value(std::move(*text)) : json::Value();
}

// A stored JSON text read leniently: NULL or text that does not parse is null.
json::Value lenient_json(const std::optional<std::string>& text) {
  if (!text) return json::Value();
  auto parsed = json::parse(*text);
  return parsed ? std::move(*parsed) : json::Value();
}

// Gives null alike for a value that is not an object, a missing key and a stored null, so callers
// can read members of a null action or result without checking first.
json::Value member(const json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return json::Value();
  const auto* found = object->if_contains(key);
  return found ? *found : json::Value();
}

// The record has the same keys whatever could be read: an action without a stored result simply
// has null hashes and a null `verified`. The id appears twice, as `action_id` and as `action_ref`.
json::Object open_action_record(const std::string& id, const std::string& status, const json::Value& action,
                                const json::Value& result) {
  json::Object resource;
  resource["workspace"] = member(action, "target");
  resource["path"] = member(action, "target_label");
  json::Object record;
  record["action_id"] = id;
  record["status"] = status;
  record["resource"] = std::move(resource);
  record["kind"] = member(action, "kind");
  record["effect"] = member(action, "effect");
  record["action_ref"] = id;
  record["before_hash"] = member(result, "before_hash");
  record["after_hash"] = member(result, "after_hash");
  record["verified"] = member(result, "verified");
  return record;
}

// The query yields two kinds of row, oldest first: actions in an unresolved status, and for each
// file target the newest action that is not a read. After three settled writes to one path only
// the third is returned; if the third is uncertain, it is returned for its status and the two
// older ones are left out. A settled action whose JSON does not parse, or that lacks a target or
// label, never matches, since NULL equals nothing in SQL.
Result<json::Array> open_actions(store::Store::Locked& store, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, sqlite::bound(store.connection(), kOpenActionsSql, conversation_id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KOVRA_TRY(const auto id, required_text(stmt, 0));
    KOVRA_TRY(const auto status, required_text(stmt, 1));
    KOVRA_TRY(const auto action, text_column(stmt, 2));
    KOVRA_TRY(const auto result, text_column(stmt, 3));
    out.push_back(open_action_record(id, status, lenient_json(action), lenient_json(result)));
  }
}

// {id, status} records of an approval or process query.
Result<json::Array> id_status_records(store::Store::Locked& store, std::string_view sql,
                                      std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, sqlite::bound(store.connection(), sql, conversation_id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object record;
    KOVRA_TRY(record["id"], required_text(stmt, 0));
    KOVRA_TRY(record["status"], required_text(stmt, 1));
    out.push_back(std::move(record));
  }
}

Result<void> store_report(store::Store::Locked& store, std::string_view id, std::string_view conversation_id,
                          std::string_view run_id, std::string_view text) {
  KOVRA_TRY(auto stmt, store.connection().prepare(kStoreReportSql));
  KOVRA_TRY_VOID(stmt.bind_text(1, id));
  KOVRA_TRY_VOID(stmt.bind_text(2, conversation_id));
  KOVRA_TRY_VOID(stmt.bind_text(3, run_id));
  KOVRA_TRY_VOID(stmt.bind_text(4, text));
  return stmt.run();
}

// The report with all unresolved records and only the newest settled ones, the full report having
// been stored under `output_ref`.
json::Object shortened(const json::Object& full, std::vector<json::Value> unresolved_records,
                       std::vector<json::Value> settled_records, std::string output_ref) {
  // Unresolved records come first, in their stored order, and none is dropped.
  json::Array actions;
  for (auto& record : unresolved_records) actions.push_back(std::move(record));
  const std::size_t count = settled_records.size();
  // Settled records arrive oldest first, so this counts back from the end: with 5 records and a
  // limit of 2 it would take indexes 4 and 3. There must be at least `kShownSettledFiles` of them,
  // or the unsigned index wraps below zero; `unsettled_work` calls this only when there are more.
  for (std::size_t i = 0; i < kShownSettledFiles; ++i) actions.push_back(std::move(settled_records[count - 1 - i]));
  json::Object completed;
  completed["count"] = static_cast<std::uint64_t>(count);
  completed["shown"] = static_cast<std::uint64_t>(kShownSettledFiles);
  completed["output_ref"] = std::move(output_ref);
  completed["read_with"] = kReadWith;
  completed["note"] = kRetainedNote;
  // Starts from a copy so that the approvals, processes and authority text carry over; only
  // `actions` is replaced.
  json::Object report = full;
  report["actions"] = std::move(actions);
  report["completed_resources"] = std::move(completed);
  return report;
}

}  // namespace

// Depends only on its two arguments, so an unchanged report gets the same id on a later run. The
// colon keeps conversation `ab` with text `c` apart from `a` with `bc`.
std::string report_output_id(std::string_view conversation_id, std::string_view report_text) {
  Sha256 digest;
  digest.update(conversation_id);
  digest.update(":");
  digest.update(report_text);
  const auto bytes = digest.finish();
  // Half of the 32-byte digest, 16 bytes, gives 32 hex digits; the cuts of 8, 4, 4, 4 and 12 use
  // them all and make a 36-character id in UUID layout, with no version bits set.
  const std::string hex = to_hex(bytes.data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

Result<json::Object> unsettled_work(store::Store::Locked& store, std::string_view conversation_id,
                                    std::string_view run_id) {
  KOVRA_TRY(auto actions, open_actions(store, conversation_id));
  KOVRA_TRY(auto approvals, id_status_records(store, kPendingApprovalsSql, conversation_id));
  KOVRA_TRY(auto processes, id_status_records(store, kRunningProcessesSql, conversation_id));

  std::vector<json::Value> unresolved_records;
  std::vector<json::Value> settled_records;
  // Copies the records instead of moving them, because the full list is still needed for the
  // report below.
  for (const auto& record : actions) {
    const auto& status = record.as_object().at("status").as_string();
    (unresolved(status) ? unresolved_records : settled_records).push_back(record);
  }

  json::Object report;
  report["actions"] = std::move(actions);
  report["pending_approvals"] = std::move(approvals);
  report["running_processes"] = std::move(processes);
  report["authority"] = kAuthority;
  // At or below the limit the full report is returned and nothing is written.
  if (settled_records.size() <= kShownSettledFiles) return report;

  // Serialised while `actions` is still complete: this exact text is both hashed for the id and
  // stored.
  const std::string text = json::to_string(report);
  std::string id = report_output_id(conversation_id, text);
  // Stored before the short report is built, so a failed write returns an error and never a report
  // whose `output_ref` leads nowhere.
  KOVRA_TRY_VOID(store_report(store, id, conversation_id, run_id, text));
  return shortened(report, std::move(unresolved_records), std::move(settled_records), std::move(id));
}

// Covers settled actions that are not reads, from any driver, whereas `open_actions` lists settled
// ones only for files. A settled file write can therefore appear in both.
Result<json::Array> recent_actions(store::Store::Locked& store, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, sqlite::bound(store.connection(), kRecentActionsSql, conversation_id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object record;
    KOVRA_TRY(record["action_ref"], required_text(stmt, 0));
    KOVRA_TRY(record["status"], required_text(stmt, 1));
    KOVRA_TRY(auto driver, text_column(stmt, 2));
    KOVRA_TRY(auto kind, text_column(stmt, 3));
    KOVRA_TRY(auto resource, text_column(stmt, 4));
    record["driver"] = text_or_null(std::move(driver));
    record["kind"] = text_or_null(std::move(kind));
    record["resource"] = text_or_null(std::move(resource));
    out.push_back(std::move(record));
  }
}

}  // namespace kovra::runtime::history
