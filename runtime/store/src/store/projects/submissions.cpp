// Receipts and change events of conversation submissions.

#include "kovra/runtime/store/submissions.hpp"

#include <boost/json.hpp>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/message_attachments.hpp"

namespace kovra::json {
// Reads submission rows as receipts and announces their changes as events. The codec fixes the
// member names a receipt has in JSON, and `Receipt::to_value` uses it when `publish_change` builds
// an event. That function reads the receipt and its message, appends the event and then writes the
// event's sequence to the row. These are separate writes, so the caller has to wrap them in one
// transaction. Looking up an unknown id gives an empty optional, while publishing a change for one
// is an error.
template <>
struct Codec<runtime::store::submissions::Receipt> : Record<runtime::store::submissions::Receipt> {
  using T = runtime::store::submissions::Receipt;
  static constexpr std::string_view name = "SubmissionReceipt";
  static constexpr auto fields() {
    return std::make_tuple(required("submission_id", &T::submission_id),
                           required("conversation_id", &T::conversation_id), required("message_id", &T::message_id),
                           required("sequence", &T::sequence), required("status", &T::status),
                           optional("run_id", &T::run_id), optional("error", &T::error),
                           required("revision", &T::revision));
  }
};
}  // namespace kovra::json

namespace kovra::runtime::store::submissions {
namespace {

std::optional<std::string> optional_text(const sqlite::Statement& stmt, int column) {
  // Keeps NULL apart from empty text, so a submission without a run or an error has no value
  // rather than a blank one.
  if (stmt.column_is_null(column)) return std::nullopt;
  return std::string(stmt.column_text(column));
}

Result<json::Object> message_of(sqlite::Database& db, std::string_view message_id) {
  json::Object message;
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT id, role, content, created_at FROM messages WHERE id=?1"));
  KOVRA_TRY_VOID(stmt.bind_text(1, message_id));
  KOVRA_TRY(const bool row, stmt.step());
  // A submission whose message is gone still announces its change: start-up recovery settles
  // every open submission and must not stop at a damaged one.
  if (!row) return message;
  message["id"] = stmt.column_text(0);
  message["role"] = stmt.column_text(1);
  message["content"] = stmt.column_text(2);
  message["created_at"] = stmt.column_text(3);
  KOVRA_TRY(auto attachments, message_attachments::for_message(db, message_id));
  // The member is left out when there are no attachments, so a reader must take its absence as
  // none.
  if (!attachments.empty()) message["attachments"] = std::move(attachments);
  return message;
}

}  // namespace

json::Object Receipt::to_value() const { return json::to_json_value(*this).as_object(); }

Result<std::optional<Receipt>> receipt(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT id, conversation_id, message_id, sequence, status, run_id, error, "
                                  "event_sequence FROM conversation_submissions WHERE id=?1"));
  KOVRA_TRY_VOID(stmt.bind_text(1, id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Receipt>();
  // The positions follow the order of the SELECT above and must change with it. Two different
  // numbers are read: `sequence` from column 3, and the sequence of the latest event from column
  // 7, which becomes the revision.
  Receipt r;
  r.submission_id = stmt.column_text(0);
  r.conversation_id = stmt.column_text(1);
  r.message_id = stmt.column_text(2);
  r.sequence = stmt.column_int64(3);
  r.status = stmt.column_text(4);
  r.run_id = optional_text(stmt, 5);
  r.error = optional_text(stmt, 6);
  r.revision = stmt.column_int64(7);
  return std::optional<Receipt>(std::move(r));
}

// Accepts either kind of id. One without an attempt row is taken as the submission's own, since
// that id stands for the first attempt; a retried attempt leads to its submission through the
// table.
Result<std::optional<Receipt>> submission_of_attempt(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT submission_id FROM submission_attempts WHERE id=?1"));
  KOVRA_TRY_VOID(stmt.bind_text(1, id));
  KOVRA_TRY(const bool row, stmt.step());
  if (row) {
    const std::string submission(stmt.column_text(0));
    return receipt(db, submission);
  }
  return receipt(db, id);
}

Result<bool> is_remote(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT EXISTS(SELECT 1 FROM remote_receipts WHERE id=?1)"));
  KOVRA_TRY_VOID(stmt.bind_text(1, id));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

Result<json::Object> publish_change(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto found, receipt(db, id));
  if (!found) return rpc::service_error("submission_not_found");
  // The receipt carries the sequence its own event is about to get; nothing else appends in
  // between, as the caller holds the store for the whole transaction.
  KOVRA_TRY(const std::int64_t cursor, event_cursor(db));
  // With the cursor at 41, the receipt inside the event says revision 42, the sequence the event
  // itself then gets.
  found->revision = cursor + 1;
  json::Object data;
  data["receipt"] = found->to_value();
  KOVRA_TRY(auto message, message_of(db, found->message_id));
  data["message"] = std::move(message);
  KOVRA_TRY(auto record, append_event(db, "conversation.submission.changed", found->conversation_id,
                                      found->run_id.value_or(""), json::Value(std::move(data))));
  KOVRA_TRY(auto update, db.prepare_pooled("UPDATE conversation_submissions SET event_sequence=?2 WHERE id=?1"));
  KOVRA_TRY_VOID(update.bind_text(1, id));
  // Taken from the appended record rather than from the cursor, so the row always holds the number
  // the event really has.
  KOVRA_TRY_VOID(update.bind_int64(2, record.at("sequence").as_int64()));
  KOVRA_TRY_VOID(update.run());
  return record;
}

}  // namespace kovra::runtime::store::submissions
