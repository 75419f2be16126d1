// Start-up recovery and the list of recoverable runs.

#include "kovra/runtime/store/recovery.hpp"

#include <boost/json.hpp>

#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/recall_rows.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submission_status.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::store {
namespace {

Result<std::vector<std::vector<std::string>>> all_rows(sqlite::Database& db, std::string_view sql, int columns) {
  KOVRA_TRY(auto stmt, db.prepare(sql));
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    std::vector<std::string> r;
    for (int c = 0; c < columns; ++c) r.emplace_back(stmt.column_text(c));
    rows.push_back(std::move(r));
  }
}

json::Value finished(std::string_view status, std::string_view reason) {
  json::Object o;
  o["status"] = status;
  o["reason"] = reason;
  return o;
}

Result<void> end_active_run(Store::Locked& store, const std::string& run_id, const std::string& conversation_id,
                            const RecoveryOptions& options) {
  auto& db = store.connection();
  KOVRA_TRY(const bool stop, run_recovery::stop_requested(db, run_id));
  if (stop) {
    KOVRA_TRY_VOID(finish_run(store, run_id, "cancelled", std::nullopt, options.collaborators));
    KOVRA_TRY_VOID(append_event(db, "run.finished", conversation_id, run_id, finished("cancelled", "user_stop")));
    return ok();
  }
  KOVRA_TRY_VOID(finish_run(store, run_id, "interrupted", std::nullopt, options.collaborators));
  KOVRA_TRY_VOID(run_recovery::park(db, run_id, "restart", true));
  KOVRA_TRY_VOID(
      append_event(db, "run.finished", conversation_id, run_id, finished("interrupted", "runtime_restarted")));
  return ok();
}

// The reason `run.finished` gives for an end found without its announcement: the engine's own end
// status, and for a failed run the code the engine recorded.
std::string settled_reason(std::string_view status, std::string_view error) {
  if (const auto reason = finish_reason(status)) return std::string(*reason);
  constexpr std::string_view kCodeCharacters = "abcdefghijklmnopqrstuvwxyz0123456789_";
  const bool code = !error.empty() && error.find_first_not_of(kCodeCharacters) == std::string_view::npos;
  return code ? std::string(error) : "run_failed";
}

// A run's end and its `run.finished` exist together. The engine may have recorded a run's end
// before the process was killed and its driver could announce it; such a run gets its
// `run.finished` now, a helper's as the person's own. The settled runs without one are kept as
// they end (`runs_unannounced`); each is checked again here, so the list is empty after every start
// (a folder of a build that announced no helper's run has them announced once, at its next open).
Result<void> announce_settled_runs(sqlite::Database& db) {
  KOVRA_TRY(
      auto settled,
      all_rows(db,
               "SELECT r.id, r.conversation_id, r.status, COALESCE(r.error,'') FROM runs_unannounced u CROSS JOIN "
               "runs r ON r.id=u.run_id WHERE r.status IN " +
                   std::string(kEndedRunStatuses) +
                   " AND NOT EXISTS(SELECT 1 FROM runtime_events e WHERE e.run_id=r.id AND "
                   "e.kind='run.finished') ORDER BY r.rowid",
               4));
  for (const auto& run : settled) {
    KOVRA_TRY(const bool pending, holds::pending(db, run[0]));
    json::Object data;
    data["status"] = run[2];
    data["reason"] = settled_reason(run[2], run[3]);
    data["cleanup_pending"] = pending;
    KOVRA_TRY_VOID(append_event(db, "run.finished", run[1], run[0], json::Value(std::move(data))));
  }
  return ok();
}

Result<void> interrupt_open_submissions(sqlite::Database& db) {
  const std::string kOpen = "status IN " + std::string(kOpenSubmissionStatusList) +
                            " AND (run_id IS NULL OR run_id NOT IN (SELECT id FROM runs WHERE status IN " +
                            std::string(kLiveRunStatuses) + "))";
  KOVRA_TRY(auto ids, all_rows(db, "SELECT id FROM conversation_submissions WHERE " + kOpen, 1));
  // The update has the selection's condition, in the same transaction: no id, nothing to change.
  if (ids.empty()) return ok();
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status='interrupted', error=?1 WHERE " +
                                      std::string(kOpen),
                              kSubmissionInterrupted));
  for (const auto& id : ids) KOVRA_TRY_VOID(submissions::publish_change(db, id[0]));
  return ok();
}

// Inline screenshots older than the retention lose their data; a payload that does not read as
// a message is left as it is. Only entries whose text holds the image tag can hold one, and the
// index of those (`transcript_images`) spares a start reading the whole history.
Result<void> expire_screenshots(sqlite::Database& db) {
  KOVRA_TRY(auto rows, all_rows(db,
                                "SELECT sequence, payload FROM transcript WHERE " + std::string(kInlineImageProbe) +
                                    " AND julianday(created_at)<julianday('now','-7 days')",
                                2));
  using agent_types::context::Message;
  using agent_types::context::Part;
  for (const auto& row : rows) {
    auto message = Message::from_json(row[1]);
    if (!message) continue;
    bool replaced = false;
    for (auto& part : message->parts) {
      if (part.get<Part::Image>() == nullptr) continue;
      part = Part::Text{std::string(kScreenshotExpired)};
      replaced = true;
    }
    if (!replaced) continue;
    const std::string payload = json::to_string(message->to_value());
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE transcript SET payload=?2 WHERE sequence=?1",
                                static_cast<std::int64_t>(std::stoll(row[0])), std::string_view(payload)));
  }
  return ok();
}

}  // namespace

Result<std::int64_t> recover_at_startup(Store::Locked& store, const RecoveryOptions& options) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY_VOID(settle_interrupted_streams(store, std::nullopt, options.log));
  const std::string live_processes = "process_records WHERE status IN " + std::string(kLiveProcessStatuses);
  KOVRA_TRY_VOID(detail::exec_if_any(
      db, "SELECT EXISTS(SELECT 1 FROM " + live_processes + ")",
      "INSERT OR IGNORE INTO invocation_resource_holds(invocation_id, run_id, domain) SELECT 'process-cleanup:' || "
      "run_id, run_id, 'process' FROM " + live_processes));
  KOVRA_TRY(auto active,
            all_rows(db, "SELECT id, conversation_id FROM runs WHERE status IN " + std::string(kLiveRunStatuses), 2));
  for (const auto& run : active) KOVRA_TRY_VOID(end_active_run(store, run[0], run[1], options));
  KOVRA_TRY_VOID(interrupt_open_submissions(db));
  KOVRA_TRY_VOID(detail::exec_if_any(db, "SELECT EXISTS(SELECT 1 FROM approvals WHERE status='pending')",
                                     "UPDATE approvals SET status='expired' WHERE status='pending'"));
  // The actions a stopped process left unresolved, through the index of only those (its condition
  // spelled out, so SQLite sees that it holds them).
  const std::string actions = "actions INDEXED BY " + std::string(recall::kUnresolvedIndex);
  const std::string unresolved = " WHERE status IN " + std::string(recall::kUnresolvedStatuses) + " AND status=";
  KOVRA_TRY_VOID(detail::exec_if_any(db, "SELECT EXISTS(SELECT 1 FROM " + actions + unresolved + "'prepared')",
                                     "UPDATE " + actions + " SET status='rejected'" + unresolved + "'prepared'"));
  KOVRA_TRY_VOID(detail::exec_if_any(db, "SELECT EXISTS(SELECT 1 FROM " + actions + unresolved + "'executing')",
                                     "UPDATE " + actions + " SET status='uncertain'" + unresolved + "'executing'"));
  KOVRA_TRY_VOID(holds::settle_startup_holds(db, options.log));
  // What the ended runtime held for its runs (their cleanup, marked and confirmed in separate
  // commits, and their calls, cut short anywhere) must not hold a run without live processes for
  // good. Before the announcements, so a run announced now says what it still holds.
  KOVRA_TRY_VOID(holds::release_settled_runs(db));
  KOVRA_TRY_VOID(announce_settled_runs(db));
  // Rows older than a week, each looked for before its delete is compiled. A checkpoint's age is
  // its run's, looked up by the run's id: the checkpoints left are a week's, the runs all there are.
  for (const std::string_view stale :
       {std::string_view("observations WHERE julianday(created_at)<julianday('now','-7 days')"),
        std::string_view("provider_checkpoints WHERE (SELECT julianday(r.created_at) FROM runs r WHERE "
                         "r.id=provider_checkpoints.run_id)<julianday('now','-7 days')")}) {
    KOVRA_TRY_VOID(detail::exec_if_any(db, "SELECT EXISTS(SELECT 1 FROM " + std::string(stale) + ")",
                                       "DELETE FROM " + std::string(stale)));
  }
  KOVRA_TRY_VOID(expire_screenshots(db));
  KOVRA_TRY_VOID(detail::commit(tx));
  if (options.reconcile_invocations) KOVRA_TRY_VOID(options.reconcile_invocations(store));
  return static_cast<std::int64_t>(active.size());
}

Result<json::Array> recoverable_runs(Store::Locked& store) {
  auto& db = store.connection();
  KOVRA_TRY(auto rows, all_rows(db,
                                "SELECT r.id, r.conversation_id, c.title, COALESCE((SELECT MAX(t.created_at) FROM "
                                "transcript t WHERE t.run_id=r.id), r.created_at) FROM runs r JOIN conversations c ON "
                                "c.id=r.conversation_id JOIN run_recovery v ON v.run_id=r.id WHERE "
                                "r.status='interrupted' AND v.needs_confirmation=1 AND NOT EXISTS(SELECT 1 FROM "
                                "run_configurations g WHERE json_valid(g.payload) AND "
                                "json_extract(g.payload, '$.resume_run_id')=r.id) ORDER BY r.rowid DESC",
                                4));
  json::Array out;
  for (const auto& row : rows) {
    KOVRA_TRY(auto recovery, run_recovery::state(db, row[0]));
    if (!recovery) continue;
    json::Object record;
    record["id"] = row[0];
    record["conversation_id"] = row[1];
    record["title"] = row[2];
    record["updated_at"] = row[3];
    record["recovery"] = recovery->to_value();
    out.emplace_back(std::move(record));
  }
  return out;
}

}  // namespace kovra::runtime::store
