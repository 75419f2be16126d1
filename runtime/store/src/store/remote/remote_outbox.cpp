// Outbox pages: entries turned into events with the conversation as it is now. A page is bounded
// in entries and bytes; an event too large to send is trimmed rather than left to fail every page
// that reaches it, which would stop the sync of every conversation behind it.

#include "kovra/runtime/store/remote_outbox.hpp"

#include <map>
#include <optional>
#include <utility>

#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/conversation_snapshot.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::remote {
namespace {

struct OutboxRow {
  std::int64_t sequence = 0;
  std::string id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string kind;
};

Result<std::vector<OutboxRow>> outbox_rows(sqlite::Database& db, std::int64_t after) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT sequence, id, conversation_id, message_id, kind FROM remote_outbox "
                                     "WHERE sequence>?1 ORDER BY sequence LIMIT ?2",
                                     after, static_cast<std::int64_t>(kOutboxPageEntries)));
  std::vector<OutboxRow> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    rows.push_back(OutboxRow{stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
                             detail::optional_text(stmt, 3), std::string(stmt.column_text(4))});
  }
}

// Any textual UUID form, written lower-case and hyphenated.
Result<std::string> hyphenated_uuid(std::string_view text) {
  if (!uuid::reads_as_uuid(text)) {
    return Error::coded("uuid_invalid", "outbox entry id is not a UUID: " + std::string(text));
  }
  if (text.size() > 9 && unicode::to_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  std::string digits;
  for (const char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' + digits.substr(16, 4) +
         '-' + digits.substr(20);
}

// Whether the conversation is gone or a helper's: either is announced as deleted.
Result<bool> announced_deleted(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(const bool exists,
            detail::ask(db, "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1)", conversation_id));
  if (!exists) return true;
  return is_helper_conversation(db, conversation_id);
}

void cut_strings(json::Value& value) {
  if (value.is_string()) {
    if (value.as_string().size() > kSnapshotTextScalars) value = cut_text(value.as_string());
  } else if (auto* array = value.if_array()) {
    for (auto& item : *array) cut_strings(item);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) cut_strings(member.value());
  }
}

json::Object event_of(const OutboxRow& row, std::string id, std::string_view kind, json::Value payload) {
  return json::Object{{"sequence", row.sequence}, {"id", std::move(id)}, {"conversation_id", row.conversation_id},
                      {"revision", row.sequence}, {"kind", kind},        {"payload", std::move(payload)}};
}

// The event under the byte limit: as built, then with long strings cut, then without the
// unbounded lists. The stored rows stay as they are.
Result<std::size_t> fit_event(json::Object& event, const OutboxRow& row) {
  std::size_t size = json::to_string(event).size();
  if (size < kOutboxPageBytes) return size;
  auto& payload = event["payload"];
  cut_strings(payload);
  size = json::to_string(event).size();
  if (size >= kOutboxPageBytes) {
    if (auto* object = payload.if_object()) {
      for (std::string_view name : {"messages", "activities", "queued_inputs"}) (*object)[name] = json::Array();
    }
    size = json::to_string(event).size();
  }
  if (size >= kOutboxPageBytes) return Error::coded("remote_projection_entry_too_large");
  logging::event(logging::Level::warn, json::Object{{"event", "remote_outbox_entry_trimmed"},
                                                    {"sequence", row.sequence},
                                                    {"conversation_id", row.conversation_id}});
  return size;
}

// What a page has built of each conversation (and message): a page reads in one transaction, so
// entries of the same conversation and message carry the same payload, built once.
struct BuiltPayload {
  bool deleted = false;
  json::Value payload;
};
using PageSnapshots = std::map<std::pair<std::string, std::optional<std::string>>, BuiltPayload>;

Result<const BuiltPayload*> payload_of(sqlite::Database& db, const OutboxRow& row, PageSnapshots& built) {
  auto key = std::make_pair(row.conversation_id, row.message_id);
  if (auto found = built.find(key); found != built.end()) return &found->second;
  BuiltPayload made;
  KOVRA_TRY(made.deleted, announced_deleted(db, row.conversation_id));
  made.payload = json::Object();
  if (!made.deleted) {
    KOVRA_TRY(made.payload, conversation_snapshot(db, row.conversation_id, row.message_id));
  }
  return &built.emplace(std::move(key), std::move(made)).first->second;
}

Result<json::Object> build_event(sqlite::Database& db, const OutboxRow& row, PageSnapshots& built) {
  KOVRA_TRY(const BuiltPayload* made, payload_of(db, row, built));
  KOVRA_TRY(std::string id, hyphenated_uuid(row.id));
  return event_of(row, std::move(id), made->deleted ? std::string_view("deleted") : std::string_view(row.kind),
                  made->payload);
}

}  // namespace

Result<json::Array> outbox_page(sqlite::Database& db, std::int64_t after) {
  if (after < 0) return rpc::service_error("cursor_invalid");
  KOVRA_TRY(const std::int64_t newest, db.query_int64("SELECT coalesce(max(sequence), 0) FROM remote_outbox"));
  if (after > newest) return Error::coded("remote_journal_diverged");
  KOVRA_TRY(const auto rows, outbox_rows(db, after));
  json::Array page;
  std::size_t total = 0;
  PageSnapshots built;
  for (const auto& row : rows) {
    KOVRA_TRY(auto event, build_event(db, row, built));
    KOVRA_TRY(const std::size_t size, fit_event(event, row));
    total += size;
    if (total > kOutboxPageBytes && !page.empty()) break;
    page.emplace_back(std::move(event));
  }
  return page;
}

Result<bool> is_helper_conversation(sqlite::Database& db, std::string_view conversation_id) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM agent_links WHERE child_session=?1 AND kind='helper')",
                     conversation_id);
}

}  // namespace kovra::runtime::store::remote
