// The execution of a conversation: one read of the conversation, its run with the run's
// configuration, and its pending approval.

#include "kovra/runtime/store/conversation_execution.hpp"

#include "kovra/agent_types/fingerprint.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// The configuration member, null when the payload is missing, not JSON or lacks it.
json::Value run_configuration_member(const std::optional<json::Value>& payload, std::string_view name) {
  if (!payload || !payload->is_object()) return nullptr;
  const auto* member = payload->as_object().if_contains(name);
  return member ? *member : json::Value(nullptr);
}

// Null when no link names the conversation as a child, as for one a person started directly.
Result<json::Value> agent_kind(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT kind FROM agent_links WHERE child_session=?1", conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return json::Value(nullptr);
  return json::Value(stmt.column_text(0));
}

// Takes the named run or, without `run_id`, the conversation's newest by rowid. The conversation
// condition holds in both cases, so the id of another conversation's run gives null instead of
// that run.
Result<json::Value> run_of(sqlite::Database& db, std::string_view conversation_id,
                           const std::optional<std::string>& run_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT r.id, r.status, r.provider, r.model, r.error, r.created_at, c.payload "
                          "FROM runs r LEFT JOIN run_configurations c ON c.run_id=r.id "
                          "WHERE r.conversation_id=?1 AND (?2 IS NULL OR r.id=?2) ORDER BY r.rowid DESC LIMIT 1",
                          conversation_id, run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return json::Value(nullptr);
  json::Object run;
  const std::string id(stmt.column_text(0));
  run["id"] = id;
  run["conversation_id"] = conversation_id;
  run["status"] = stmt.column_text(1);
  run["provider"] = stmt.column_text(2);
  run["model"] = stmt.column_text(3);
  run["error"] = stmt.column_is_null(4) ? json::Value(nullptr) : json::Value(stmt.column_text(4));
  run["created_at"] = stmt.column_text(5);
  std::optional<json::Value> payload;
  if (!stmt.column_is_null(6)) {
    // A payload that does not parse is treated like a missing one: the run is still returned, with
    // `settings`, `permissions` and `cloud_context` null.
    auto parsed = json::parse(stmt.column_text(6));
    if (parsed) payload = std::move(*parsed);
  }
  for (std::string_view name : {"settings", "permissions", "cloud_context"}) {
    run[name] = run_configuration_member(payload, name);
  }
  KOVRA_TRY(const auto recovery, run_recovery::state(db, id));
  run["recovery"] = recovery ? json::Value(recovery->to_value()) : json::Value(nullptr);
  KOVRA_TRY(run["agent_kind"], agent_kind(db, conversation_id));
  return json::Value(std::move(run));
}

}  // namespace

// Looks across all runs of the conversation and takes the newest pending approval. When
// conversation_execution is asked for an older run, the approval beside it may therefore belong to
// another one; its `run_id` tells which.
Result<json::Value> execution_approval(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT a.id, a.run_id, a.action, a.reason FROM approvals a JOIN runs r "
                                     "ON r.id=a.run_id WHERE r.conversation_id=?1 AND a.status='pending' "
                                     "ORDER BY a.rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return json::Value(nullptr);
  // Unlike a run's configuration, an action that does not parse fails the whole read, since there
  // would be nothing to hash or show.
  KOVRA_TRY(auto action, json::parse(stmt.column_text(2)));
  // The hash covers the same parsed value that goes out as `action`, so it has to be taken before
  // that value is moved into `out` below.
  KOVRA_TRY(auto hash, agent_types::fingerprint::digest(action));
  json::Object out;
  out["id"] = stmt.column_text(0);
  out["run_id"] = stmt.column_text(1);
  out["action_hash"] = hash;
  out["action_hash_scheme"] = "jcs-sha256-v1";
  out["action"] = std::move(action);
  out["reason"] = stmt.column_text(3);
  out["status"] = "pending";
  return json::Value(std::move(out));
}

// A missing conversation is an error, while a conversation without a run or a pending approval
// succeeds with null in that member. The parts come from separate statements, so they show one
// moment only if nothing can write between them, for example inside one transaction.
Result<json::Object> conversation_execution(sqlite::Database& db, std::string_view conversation_id,
                                            const std::optional<std::string>& run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT id, title FROM conversations WHERE id=?1", conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("conversation_not_found", kConversationNotFound);
  json::Object out;
  out["conversation"] = json::Object{{"id", stmt.column_text(0)}, {"title", stmt.column_text(1)}};
  KOVRA_TRY(out["run"], run_of(db, conversation_id, run_id));
  KOVRA_TRY(out["approval"], execution_approval(db, conversation_id));
  return out;
}

}  // namespace kovra::runtime::store
