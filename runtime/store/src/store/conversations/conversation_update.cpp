// Conversation renames and archive changes under a receipt: the change and the receipt's
// "applied" are one transaction; a refusal leaves the conversation and its archive state as they
// were.

#include "kovra/runtime/store/conversation_update.hpp"

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// Changes one conversation at a client's request, so that a request sent twice takes effect once.
// update_conversation first looks up the receipt under the request's id, then compares updated_at,
// writes an 'accepted' receipt if there is none, and hands a command to
// apply_conversation_command. That one compares the outbox revision, then deletes, or goes on to
// change, which archives or renames and marks the receipt 'applied' in one transaction. A request
// whose receipt is already applied gets the stored answer back and touches nothing.
constexpr std::string_view kUpdateRefused = "conversation_update_refused";

// What remains of an earlier request: status goes from 'accepted' to 'applied', and result is
// filled in with the second step.
struct StoredReceipt {
  std::string status;
  std::optional<std::string> result;
};

// The receipt under `id`; another fingerprint under it is a conflict.
Result<std::optional<StoredReceipt>> lookup_receipt(sqlite::Database& db, std::string_view id,
                                                    std::string_view fingerprint) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT fingerprint, status, result FROM remote_receipts WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StoredReceipt>();
  // One id stands for one exact request, so reusing it with other contents is refused rather than
  // answered with the first request's result.
  if (stmt.column_text(0) != fingerprint) return Error::coded(kUpdateRefused, "remote_command_conflict");
  return std::optional<StoredReceipt>(StoredReceipt{std::string(stmt.column_text(1)), detail::optional_text(stmt, 2)});
}

// Null stands both for a receipt without a result and for text that does not parse, so a damaged
// receipt still answers and is not applied again.
json::Value stored_result(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Runs an UPDATE keyed by conversation id and takes zero changed rows as a missing conversation.
// SQLite counts matched rows even when the values stay the same, so renaming to the current title
// still succeeds.
template <class... Args>
Result<void> touch(sqlite::Database& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY_VOID(detail::exec(db, sql, args...));
  if (db.changes() == 0) return Error::coded(kUpdateRefused, kConversationMissing);
  return ok();
}

Result<void> archive(sqlite::Database& db, std::string_view id, const json::Object& payload) {
  const auto* archived = payload.if_contains("archived");
  if (archived == nullptr || !archived->is_bool()) return rpc::service_error("archive_state_required");
  const std::int64_t flag = archived->as_bool() ? 1 : 0;
  // The state row is written before touch finds out whether the conversation exists; for a missing
  // one, only leaving change without a commit keeps this row out.
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO remote_conversation_state(id, archived) VALUES(?1, ?2) "
                              "ON CONFLICT(id) DO UPDATE SET archived=excluded.archived",
                              id, flag));
  const std::string now = now_rfc3339();
  return touch(db, "UPDATE conversations SET updated_at=?2 WHERE id=?1", id, std::string_view(now));
}

Result<void> rename(sqlite::Database& db, std::string_view id, const json::Object& payload) {
  const auto* given = payload.if_contains("title");
  const std::string_view raw = given != nullptr && given->is_string() ? std::string_view(given->as_string()) : "";
  const std::string_view title = unicode::trim(raw);
  // The title is measured after trimming and in bytes, so accented or non-Latin letters use up
  // more than one each. A missing or non-string title became empty above and is refused here too.
  if (title.empty() || title.size() > kMaxConversationTitleBytes) {
    return Error::coded(kUpdateRefused, kConversationTitleInvalid);
  }
  const std::string now = now_rfc3339();
  return touch(db, "UPDATE conversations SET title=?2, updated_at=?3 WHERE id=?1",
               id, title, std::string_view(now));
}

Result<json::Value> change(Store::Locked& store, std::string_view id, std::string_view kind,
                           std::string_view command_id, const json::Object& payload) {
  auto& db = store.connection();
  // An immediate transaction takes SQLite's write lock at the start, so the statements below
  // cannot fail halfway for want of it.
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  if (kind == "conversation.archive") {
    KOVRA_TRY_VOID(archive(db, id, payload));
  } else if (kind == "conversation.rename") {
    KOVRA_TRY_VOID(rename(db, id, payload));
  } else {
    return Error::coded(kUpdateRefused, "remote_command_forbidden");
  }
  const json::Value reply = json::Object{{"id", id}};
  const std::string result = json::to_string(reply);
  // The text stored here is the reply itself, such as {"id":"c1"}, so a replay answers as the
  // first call did. The number of changed rows is not checked: a command with no receipt row is
  // still applied.
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE remote_receipts SET status='applied', result=?2 WHERE id=?1",
                              command_id, std::string_view(result)));
  KOVRA_TRY_VOID(detail::commit(tx));
  return reply;
}

}  // namespace

// The highest outbox sequence of the conversation, or 0 when it has no entries: max over no rows
// is NULL, which coalesce turns into 0.
Result<std::int64_t> conversation_revision(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT coalesce(max(sequence), 0) FROM remote_outbox WHERE conversation_id=?1",
                          conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Result<json::Value> apply_conversation_command(Store::Locked& store, const json::Object& command) {
  const auto* conversation = command.if_contains("conversation_id");
  if (conversation == nullptr || !conversation->is_string()) return rpc::service_error("conversation_required");
  const std::string id(conversation->as_string());
  KOVRA_TRY(const std::int64_t revision, conversation_revision(store.connection(), id));
  const auto* expected = command.if_contains("expected_revision");
  // A missing or non-integer revision is refused like a stale one. With outbox sequences 4 and 7
  // for the conversation, only 7 passes.
  if (expected == nullptr || !expected->is_int64() || expected->as_int64() != revision) {
    return Error::coded(kUpdateRefused, "remote_revision_conflict");
  }
  const auto* command_id = command.if_contains("command_id");
  const std::string receipt =
      command_id != nullptr && command_id->is_string() ? std::string(command_id->as_string()) : "";
  const auto* kind = command.if_contains("kind");
  const std::string_view kind_text = kind != nullptr && kind->is_string() ? std::string_view(kind->as_string()) : "";
  static const json::Object kNoPayload;
  const auto* payload_value = command.if_contains("payload");
  // Both branches are lvalues, so the reference binds without a copy; kNoPayload is static so that
  // it outlives the call.
  const json::Object& payload =
      payload_value != nullptr && payload_value->is_object() ? payload_value->as_object() : kNoPayload;
  // Deletion leaves before change and its transaction. update_conversation never sends this kind.
  if (kind_text == "conversation.delete") {
    const auto* confirmed = payload.if_contains("confirmed");
    if (confirmed == nullptr || !confirmed->is_bool() || !confirmed->as_bool()) {
      return rpc::service_error("conversation_delete_unconfirmed");
    }
    std::optional<std::string> by;
    if (command_id != nullptr && command_id->is_string()) by = receipt;
    KOVRA_TRY_VOID(delete_conversation(store, id, by));
    return json::Value(json::Object{{"deleted", true}});
  }
  return change(store, id, kind_text, receipt, payload);
}

Result<json::Value> update_conversation(Store::Locked& store, const json::Value& raw,
                                        const protocol::ConversationUpdateParams& params) {
  auto& db = store.connection();
  const std::string fingerprint = sha256_hex(json::to_string(raw));
  KOVRA_TRY(auto known, lookup_receipt(db, params.client_request_id, fingerprint));
  // This must come before the updated_at check. The applied change moved updated_at, so a client
  // repeating its request with the old value would otherwise get a conflict for a change that went
  // through.
  if (known && known->status == "applied") return stored_result(known->result);
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT updated_at FROM conversations WHERE id=?1", params.id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded(kUpdateRefused, kConversationNotFound);
  if (stmt.column_text(0) != params.expected_updated_at) {
    return Error::coded(kUpdateRefused, "remote_revision_conflict");
  }
  // A SELECT still open keeps SQLite's read transaction open, so the statement is dropped before
  // the writes; its column was compared above, while it was still valid.
  stmt = sqlite::Statement();
  KOVRA_TRY(known, lookup_receipt(db, params.client_request_id, fingerprint));
  if (!known) {
    const std::string now = now_rfc3339();
    // Written before change opens its transaction, so a refused change leaves the receipt
    // 'accepted'. The same request may then be sent again and finds this row instead of inserting
    // a second.
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO remote_receipts(id, fingerprint, status, created_at) "
                                    "VALUES(?1, ?2, 'accepted', ?3)",
                                std::string_view(params.client_request_id), std::string_view(fingerprint),
                                std::string_view(now)));
  }
  json::Object payload;
  if (params.payload.title) payload["title"] = *params.payload.title;
  if (params.payload.archived) payload["archived"] = *params.payload.archived;
  // Read only to satisfy the check in apply_conversation_command; on this path the client's own
  // guard against stale edits is updated_at.
  KOVRA_TRY(const std::int64_t revision, conversation_revision(db, params.id));
  json::Object command;
  command["conversation_id"] = params.id;
  command["command_id"] = params.client_request_id;
  command["expected_revision"] = revision;
  command["kind"] = params.kind == protocol::ConversationUpdateKind::conversation_archive ? "conversation.archive"
                                                                                          : "conversation.rename";
  command["payload"] = std::move(payload);
  return apply_conversation_command(store, command);
}

}  // namespace kovra::runtime::store
