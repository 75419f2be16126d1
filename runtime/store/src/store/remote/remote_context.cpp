// The remote link's bound commands and its resource snapshots.

#include "kovra/runtime/store/remote_context.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// An unknown command and one with any other status both give false.
Result<bool> remote_command_accepted(sqlite::Database& db, std::string_view command_id) {
  return detail::ask(db,
                     "SELECT EXISTS(SELECT 1 FROM remote_receipts WHERE id=?1 AND "
                     "status='accepted')",
                     command_id);
}

// VALUES names no columns, so the table must keep exactly two, id before command. On a conflict
// the earlier binding stays and the call still succeeds.
Result<void> bind_remote_context(sqlite::Database& db, std::string_view command_id, std::string_view command) {
  return detail::exec(db, "INSERT OR IGNORE INTO remote_submission_context VALUES(?1,?2)", command_id, command);
}

Result<std::optional<std::string>> remote_context_of(sqlite::Database& db, std::string_view submission_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT command FROM remote_submission_context WHERE id=?1", submission_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<bool> remote_enabled(sqlite::Database& db) {
  return detail::ask(db, "SELECT enabled FROM remote_configuration WHERE id=1");
}

// Queues once per host, with a metadata key as the marker: host "a" uses "remote_resources_v1:a",
// and a second call for it returns 0.
Result<std::int64_t> queue_resource_snapshots(sqlite::Database& db, std::string_view host) {
  const std::string key = "remote_resources_v1:" + std::string(host);
  KOVRA_TRY(const bool done, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM metadata WHERE key=?1)", key));
  if (done) return std::int64_t{0};
  const std::string now = now_rfc3339();
  // GROUP BY gives one entry per conversation, so three resources in one conversation queue a
  // single snapshot.
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO remote_outbox(id,conversation_id,message_id,kind,created_at) "
                              "SELECT lower(hex(randomblob(16))),conversation_id,message_id,'snapshot',?1 "
                              "FROM conversation_resources GROUP BY conversation_id",
                              std::string_view(now)));
  // Read the count before the metadata insert, which would replace it with 1.
  const std::int64_t queued = db.changes();
  // Written last, so a failed outbox insert leaves no marker and a later call tries again.
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO metadata(key,value) VALUES(?1,'1')", std::string_view(key)));
  return queued;
}

}  // namespace kovra::runtime::store
