// Open work and recent actions of a conversation, for the recovery context of a run.

#include "kovra/runtime/journal/recall.hpp"

#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kovra/runtime/store/open_work_reports.hpp"
#include "kovra/runtime/store/recall_rows.hpp"

namespace kovra::runtime::journal::recall {
namespace {

constexpr std::string_view kAuthority = "journal evidence only; current grants and remote checks remain authoritative";
constexpr std::string_view kReadWith = "conversation_read(output_ref, offset, limit)";
constexpr std::string_view kRetainedNote =
    "Older verified file evidence is retained in encrypted history; unresolved actions above are complete.";

bool unresolved(std::string_view status) {
  return status == "uncertain" || status == "executing" || status == "prepared";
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

json::Value member(const json::Value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return json::Value();
  const auto* found = object->if_contains(key);
  return found ? *found : json::Value();
}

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

using Record = std::shared_ptr<const store::recall::ReportRecord>;

Record record_of(const store::recall::OpenAction& row) {
  auto made = std::make_shared<store::recall::ReportRecord>();
  made->row = row;
  made->record = open_action_record(row.id, row.status, lenient_json(row.action), lenient_json(row.result));
  made->text = json::to_string(made->record);
  return made;
}

// The records of `rows` in their order, each one the memo holds taken again while its row reads
// the same; the memo then holds these alone.
std::vector<Record> records_of(store::recall::ReportMemo& memo, const std::vector<store::recall::OpenAction>& rows) {
  std::unordered_map<std::string, Record> kept;
  kept.reserve(rows.size());
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const auto found = memo.records.find(row.id);
    Record record = found != memo.records.end() && found->second->row == row ? found->second : record_of(row);
    kept.emplace(row.id, record);
    out.push_back(std::move(record));
  }
  memo.records = std::move(kept);
  return out;
}

// {id, status} records of approvals or processes.
json::Array id_status_records(const std::vector<store::recall::IdAndStatus>& rows) {
  json::Array out;
  for (const auto& row : rows) {
    json::Object record;
    record["id"] = row.id;
    record["status"] = row.status;
    out.push_back(std::move(record));
  }
  return out;
}

// The full report's text after its actions' records, as the compact writer writes the report.
std::string text_after_actions(const json::Array& approvals, const json::Array& processes) {
  std::string out;
  json::Writer w(out);
  w.raw(std::string_view("],"));
  w.key("pending_approvals");
  w.value(approvals);
  w.raw(',');
  w.key("running_processes");
  w.value(processes);
  w.raw(',');
  w.key("authority");
  w.string(kAuthority);
  w.raw('}');
  w.flush();
  return out;
}

// The full report's text: its records' texts as they are kept, joined as the writer joins them.
std::string full_text(const std::vector<Record>& records, std::string_view after) {
  std::size_t size = after.size() + 16;
  for (const auto& record : records) size += record->text.size() + 1;
  std::string out;
  out.reserve(size);
  {
    json::Writer w(out);
    w.raw('{');
    w.key("actions");
    w.raw('[');
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += records[i]->text;
  }
  out += after;
  return out;
}

// The id of the full text made of `records` and `after`: the one digested last when it was made
// of the same pieces, which give the same text.
std::string output_id_of(store::recall::ReportMemo& memo, std::string_view conversation_id,
                         const std::vector<Record>& records, const std::string& after, std::string_view text) {
  if (memo.digested_id.empty() || memo.digested != records || memo.digested_tail != after) {
    memo.digested_id = report_output_id(conversation_id, text);
    memo.digested = records;
    memo.digested_tail = after;
  }
  return memo.digested_id;
}

json::Object completed_resources(std::size_t count, std::string output_ref) {
  json::Object completed;
  completed["count"] = static_cast<std::uint64_t>(count);
  completed["shown"] = static_cast<std::uint64_t>(kShownSettledFiles);
  completed["output_ref"] = std::move(output_ref);
  completed["read_with"] = kReadWith;
  completed["note"] = kRetainedNote;
  return completed;
}

// The report of the recall's rows: the whole one, or, once its full copy is kept as a tool output,
// all unresolved records and only the newest settled ones, with that copy's id.
Result<store::recall::KeptReport> made_report(store::Store::Locked& store,
                                              const store::recall::ConversationRecall& rows,
                                              std::string_view conversation_id, std::string_view run_id) {
  auto& memo = store::recall::report_memo(store, conversation_id);
  const auto records = records_of(memo, rows.open_actions);
  std::vector<const json::Value*> unresolved_records;
  std::vector<const json::Value*> settled_records;
  for (const auto& record : records) {
    (unresolved(record->row.status) ? unresolved_records : settled_records).push_back(&record->record);
  }
  auto approvals = id_status_records(rows.pending_approvals);
  auto processes = id_status_records(rows.running_processes);
  const bool whole = settled_records.size() <= kShownSettledFiles;
  std::string id;
  if (!whole) {
    const std::string after = text_after_actions(approvals, processes);
    const std::string text = full_text(records, after);
    id = output_id_of(memo, conversation_id, records, after, text);
    KOVRA_TRY_VOID(store::recall::store_open_work_report(store, id, conversation_id, run_id, text));
  }

  json::Array actions;
  if (whole) {
    for (const auto& record : records) actions.push_back(record->record);
  } else {
    for (const auto* record : unresolved_records) actions.push_back(*record);
    const std::size_t count = settled_records.size();
    for (std::size_t i = 0; i < kShownSettledFiles; ++i) actions.push_back(*settled_records[count - 1 - i]);
  }
  json::Object report;
  report["actions"] = std::move(actions);
  report["pending_approvals"] = std::move(approvals);
  report["running_processes"] = std::move(processes);
  report["authority"] = kAuthority;
  if (!whole) report["completed_resources"] = completed_resources(settled_records.size(), id);
  return store::recall::KeptReport{std::move(report), std::move(id)};
}

}  // namespace

std::string report_output_id(std::string_view conversation_id, std::string_view report_text) {
  return store::recall::report_output_id(conversation_id, report_text);
}

// The report is made again only when the recall's rows were read again, that is when an action,
// approval or process of some conversation changed: a request of an unchanged conversation gets
// the kept one, and nothing is written.
Result<json::Object> unsettled_work(store::Store::Locked& store, std::string_view conversation_id,
                                    std::string_view run_id) {
  KOVRA_TRY(const auto recalled, store::recall::conversation_recall(store, conversation_id));
  if (const auto* kept = store::recall::kept_report(store, conversation_id, *recalled)) return kept->answer;
  KOVRA_TRY(auto made, made_report(store, *recalled, conversation_id, run_id));
  json::Object answer = made.answer;
  store::recall::keep_report(store, conversation_id, *recalled, std::move(made));
  return answer;
}

Result<json::Array> recent_actions(store::Store::Locked& store, std::string_view conversation_id) {
  KOVRA_TRY(const auto recalled, store::recall::conversation_recall(store, conversation_id));
  json::Array out;
  for (const auto& row : recalled->recent_actions) {
    json::Object record;
    record["action_ref"] = row.id;
    record["status"] = row.status;
    record["driver"] = text_or_null(row.driver);
    record["kind"] = text_or_null(row.kind);
    record["resource"] = text_or_null(row.target_label);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace kovra::runtime::journal::recall
