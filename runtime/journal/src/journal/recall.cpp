// Open work and recent actions of a conversation, for the recovery context of a run.

#include "kovra/runtime/journal/recall.hpp"

#include <optional>
#include <string>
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

json::Array open_actions(const std::vector<store::recall::OpenAction>& rows) {
  json::Array out;
  for (const auto& row : rows) {
    out.push_back(open_action_record(row.id, row.status, lenient_json(row.action), lenient_json(row.result)));
  }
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

// The report with all unresolved records and only the newest settled ones, the full report having
// been stored under `output_ref`.
json::Object shortened(const json::Object& full, std::vector<json::Value> unresolved_records,
                       std::vector<json::Value> settled_records, std::string output_ref) {
  json::Array actions;
  for (auto& record : unresolved_records) actions.push_back(std::move(record));
  const std::size_t count = settled_records.size();
  for (std::size_t i = 0; i < kShownSettledFiles; ++i) actions.push_back(std::move(settled_records[count - 1 - i]));
  json::Object completed;
  completed["count"] = static_cast<std::uint64_t>(count);
  completed["shown"] = static_cast<std::uint64_t>(kShownSettledFiles);
  completed["output_ref"] = std::move(output_ref);
  completed["read_with"] = kReadWith;
  completed["note"] = kRetainedNote;
  json::Object report = full;
  report["actions"] = std::move(actions);
  report["completed_resources"] = std::move(completed);
  return report;
}

// The report of the recall's rows: the whole one, or the shortened one once its full copy is kept
// as a tool output, with that copy's id.
Result<store::recall::KeptReport> made_report(store::Store::Locked& store,
                                              const store::recall::ConversationRecall& rows,
                                              std::string_view conversation_id, std::string_view run_id) {
  auto actions = open_actions(rows.open_actions);
  std::vector<json::Value> unresolved_records;
  std::vector<json::Value> settled_records;
  for (const auto& record : actions) {
    const auto& status = record.as_object().at("status").as_string();
    (unresolved(status) ? unresolved_records : settled_records).push_back(record);
  }

  json::Object report;
  report["actions"] = std::move(actions);
  report["pending_approvals"] = id_status_records(rows.pending_approvals);
  report["running_processes"] = id_status_records(rows.running_processes);
  report["authority"] = kAuthority;
  if (settled_records.size() <= kShownSettledFiles) return store::recall::KeptReport{std::move(report), {}};

  const std::string text = json::to_string(report);
  std::string id = report_output_id(conversation_id, text);
  KOVRA_TRY_VOID(store::recall::store_open_work_report(store, id, conversation_id, run_id, text));
  auto answer = shortened(report, std::move(unresolved_records), std::move(settled_records), id);
  return store::recall::KeptReport{std::move(answer), std::move(id)};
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
