// Deleting a conversation with everything of it. Besides the per-run tables, the tool
// invocations, their action steps and command files, the recovery and stop records of its runs
// and the conversation's own events (those of no run) go too, so nothing of it remains.

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/open_work_reports.hpp"
#include "kovra/runtime/store/recall_rows.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

constexpr std::string_view kRunsOf = "(SELECT id FROM runs WHERE conversation_id=?1)";
constexpr std::string_view kInvocationsOf =
    "(SELECT id FROM tool_invocations WHERE conversation_id=?1 OR run_id IN (SELECT id FROM runs WHERE "
    "conversation_id=?1))";

// Copies the whole log into the database and empties it, so that the removed rows leave no copy in
// it. The log's background checkpoint may be copying at that moment: a truncation that found the
// log busy is tried again, for a few seconds at most.
Result<void> empty_log(sqlite::Database& db) {
  constexpr int kAttempts = 600;
  for (int attempt = 1;; ++attempt) {
    KOVRA_TRY(auto checkpoint, db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    KOVRA_TRY(const bool row, checkpoint.step());
    if (!row || checkpoint.column_int64(0) == 0 || attempt == kAttempts) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The deletions for one conversation, in foreign-key order. Table names come from this list only.
std::vector<std::string> deletions() {
  const std::string runs(kRunsOf), invocations(kInvocationsOf);
  std::vector<std::string> out;
  const auto by_run = [&](std::string_view table) {
    out.push_back("DELETE FROM " + std::string(table) + " WHERE run_id IN " + runs);
  };
  by_run("agent_parent_runs");
  by_run("agent_report_runs");
  out.push_back("DELETE FROM agent_inbox WHERE child_session=?1");
  out.push_back("DELETE FROM agent_reports WHERE parent_session=?1");
  out.push_back("DELETE FROM agent_links WHERE child_session=?1");
  out.push_back("DELETE FROM agent_inbox WHERE child_session IN (SELECT child_session FROM agent_links WHERE "
                "parent_session=?1)");
  out.push_back("DELETE FROM agent_links WHERE parent_session=?1");
  out.push_back("DELETE FROM action_steps WHERE invocation_id IN " + invocations);
  out.push_back("DELETE FROM command_files WHERE invocation_id IN " + invocations);
  out.push_back("DELETE FROM tool_invocations WHERE conversation_id=?1 OR run_id IN " + runs);
  // The recall's rows of the conversation, before its actions: each action's removal then finds
  // none of its own left to remove.
  out.push_back("DELETE FROM " + std::string(recall::kConversationActions) + " WHERE conversation_id=?1");
  out.push_back("DELETE FROM " + std::string(recall::kFileHeads) + " WHERE conversation_id=?1");
  for (std::string_view table :
       {"remote_run_sources", "tool_outputs", "runtime_events", "transcript", "queued_inputs", "task_grants",
        "model_streams", "process_records", "actions", "approvals", "provider_checkpoints",
        "model_provider_operations", "run_configurations", "provider_usage", "observations", "activities",
        "run_recovery", "run_stop_requests", "run_resume_requests"}) {
    by_run(table);
  }
  out.push_back("DELETE FROM runtime_events WHERE conversation_id=?1");
  out.push_back("DELETE FROM tool_outputs WHERE conversation_id=?1");
  out.push_back("DELETE FROM " + std::string(recall::kOpenWorkReports) + " WHERE conversation_id=?1");
  out.push_back("DELETE FROM input_entries WHERE conversation_id=?1");
  out.push_back("DELETE FROM transcript WHERE conversation_id=?1");
  out.push_back("DELETE FROM summaries WHERE conversation_id=?1");
  out.push_back("DELETE FROM runs WHERE conversation_id=?1");
  out.push_back("DELETE FROM conversation_submissions WHERE conversation_id=?1");
  out.push_back("DELETE FROM message_attachments WHERE conversation_id=?1");
  out.push_back("DELETE FROM messages WHERE conversation_id=?1");
  out.push_back("DELETE FROM conversations WHERE id=?1");
  return out;
}

Result<void> check_deletable(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(const bool busy,
            detail::ask(db, "SELECT COUNT(*) FROM runs WHERE conversation_id=?1 AND status IN " +
                                std::string(kLiveRunStatuses),
                        id));
  if (busy) return rpc::service_error("conversation_busy");
  KOVRA_TRY(const bool held, detail::ask(db,
                                         "SELECT EXISTS(SELECT 1 FROM invocation_resource_holds h JOIN runs r ON "
                                         "r.id=h.run_id WHERE r.conversation_id=?1)",
                                         id));
  if (held) return Error::coded("tool_stop_unconfirmed", kToolStopUnconfirmed);
  return ok();
}

}  // namespace

Result<std::vector<std::string>> helper_sessions(Store::Locked& store, std::string_view conversation_id) {
  std::vector<std::string> found{std::string(conversation_id)};
  KOVRA_TRY(auto children, store.connection().prepare("SELECT child_session FROM agent_links WHERE parent_session=?1 "
                                                      "AND kind='helper' ORDER BY rowid"));
  for (std::size_t i = 0; i < found.size(); ++i) {
    children.reset();
    KOVRA_TRY_VOID(children.bind_text(1, found[i]));
    for (;;) {
      KOVRA_TRY(const bool row, children.step());
      if (!row) break;
      std::string child(children.column_text(0));
      if (std::find(found.begin(), found.end(), child) == found.end()) found.push_back(std::move(child));
    }
  }
  return found;
}

Result<void> delete_conversation(Store::Locked& store, std::string_view conversation_id,
                                 const std::optional<std::string>& remote_command_id) {
  auto& db = store.connection();
  {
    KOVRA_TRY(auto tx, store.transaction());
    KOVRA_TRY(const auto list, helper_sessions(store, conversation_id));
    for (const auto& id : list) KOVRA_TRY_VOID(check_deletable(db, id));
    static const std::vector<std::string> statements = deletions();
    for (const auto& id : list) {
      for (const auto& sql : statements) {
        KOVRA_TRY_VOID(detail::exec(db, sql, std::string_view(id)));
      }
      if (id == list.front() && db.changes() != 1) {
        return Error::coded("conversation_not_found", kConversationNotFound);
      }
    }
    if (remote_command_id) {
      KOVRA_TRY_VOID(
          detail::exec(db, "UPDATE remote_receipts SET status='applied', result='{\"deleted\":true}' WHERE id=?1",
                       std::string_view(*remote_command_id)));
    }
    KOVRA_TRY_VOID(detail::commit(tx));
  }
  return empty_log(db);
}

}  // namespace kovra::runtime::store
