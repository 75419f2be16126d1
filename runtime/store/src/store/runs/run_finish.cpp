// The finish sweep: every status change of a run after its start, with what the new status
// settles, in one transaction. A run's end is written once: any change after it is refused.

#include <boost/json.hpp>

#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {
namespace {

// Moves a run to a new status and settles the work that hangs on it. finish_run first turns away
// changes to an ended run, then sweeps open work, settles submissions, adds the transcript entry,
// writes the run's row and tells the collaborators. The sweep and the settling cover different
// statuses: completed is settled but not swept, while waiting_runtime is swept but is not an end.
// Each step returns its failure at once, ahead of the commit.
bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (x == s) return true;
  }
  return false;
}

Result<void> sweep(Store::Locked& store, std::string_view run_id, std::string_view status) {
  auto& db = store.connection();
  KOVRA_TRY_VOID(settle_interrupted_streams(store, std::string(run_id)));
  KOVRA_TRY_VOID(approvals::expire_pending(db, run_id));
  // An action that was only prepared has not begun, so it is rejected. One marked executing may
  // already have had an effect, so the next update calls it uncertain rather than rejected.
  KOVRA_TRY_VOID(
      detail::exec(db, "UPDATE actions SET status='rejected' WHERE run_id=?1 AND status='prepared'", run_id));
  KOVRA_TRY_VOID(
      detail::exec(db, "UPDATE actions SET status='uncertain' WHERE run_id=?1 AND status='executing'", run_id));
  // Pending inputs are dropped only on a cancel. After failed, interrupted or waiting_runtime this
  // sweep leaves them pending.
  if (status == "cancelled") {
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE queued_inputs SET status='cancelled' WHERE run_id=?1 AND status='pending'",
                                run_id));
  }
  return ok();
}

// Maps the run's end to the submission's. A failed run gives blocked if the input was consumed and
// interrupted if it was not. The returned view may point into run_status, so that text must
// outlive it.
std::string_view submission_status(std::string_view run_status, bool unconsumed) {
  if (run_status == "completed") return unconsumed ? "interrupted" : "completed";
  if (run_status == "failed") return unconsumed ? "interrupted" : "blocked";
  return run_status;  // cancelled and interrupted carry over
}

Result<void> settle_submissions(sqlite::Database& db, std::string_view run_id, std::string_view status,
                                const std::optional<std::string>& error) {
  // The ids are collected before the loop because its updates change the very status this query
  // filters on.
  KOVRA_TRY(const auto ids, detail::texts(db,
                                          "SELECT id FROM conversation_submissions WHERE run_id=?1 AND status IN " +
                                              std::string(kRunHeldSubmissionStatusList),
                                          run_id));
  for (const auto& id : ids) {
    // A submission shares its id with its queued input. One with no queued input at all counts as
    // consumed, so a completed run marks it completed.
    KOVRA_TRY(const bool unconsumed, detail::ask(db,
                                                 "SELECT EXISTS(SELECT 1 FROM queued_inputs WHERE id=?1 AND "
                                                 "status!='consumed')",
                                                 std::string_view(id)));
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE conversation_submissions SET status=?2, error=?3 WHERE id=?1",
                                std::string_view(id), submission_status(status, unconsumed), error));
    KOVRA_TRY_VOID(submissions::publish_change(db, id));
  }
  return ok();
}

Result<void> lifecycle_entry(sqlite::Database& db, std::string_view run_id, std::string_view status) {
  const auto message = agent_types::context::Message::run_lifecycle(run_id, status);
  if (!message) return ok();
  KOVRA_TRY(const bool written, detail::ask(db,
                                            "SELECT EXISTS(SELECT 1 FROM transcript WHERE run_id=?1 AND "
                                            "kind='run_lifecycle')",
                                            run_id));
  // An existing entry is left as it is, even if it was written for another status, so repeated
  // calls do not add a second one.
  if (written) return ok();
  KOVRA_TRY(const auto conversation, run_conversation_of(db, run_id));
  if (!conversation) return Error::coded("run_not_found", "Run not found");
  KOVRA_TRY_VOID(append_transcript(db, *conversation, run_id, "run_lifecycle", message->to_value()));
  return ok();
}

// A run that has ended refuses `status`; a refusal that would have changed the end is logged.
Result<void> refuse_after_end(sqlite::Database& db, std::string_view run_id, std::string_view status) {
  KOVRA_TRY(const auto recorded, run_status_of(db, run_id));
  // An unknown run passes here. It is reported later by lifecycle_entry, and only when the status
  // has a lifecycle message.
  if (!recorded || !ending_status(*recorded)) return ok();
  const Error refused = Error::coded(kRunAlreadyEnded, "Run has already ended");
  if (*recorded == status) return refused;
  json::Object fields;
  fields["event"] = "run_status_refused";
  fields["run"] = run_id;
  fields["recorded"] = *recorded;
  fields["refused"] = status;
  logging::event(logging::Level::warn, std::move(fields));
  return refused;
}

}  // namespace

bool ending_status(std::string_view status) {
  return one_of(status, {"completed", "cancelled", "interrupted", "failed"});
}

Result<void> finish_run(Store::Locked& store, std::string_view run_id, std::string_view status,
                        const std::optional<std::string>& error, const Collaborators& collaborators) {
  auto& db = store.connection();
  // When the caller already has a transaction open this joins it. tx.owns() is then false and the
  // commit below is left to that caller.
  KOVRA_TRY(auto tx, store.transaction_or_join());
  // Must come before the update of runs, since it compares against the status still recorded
  // there.
  KOVRA_TRY_VOID(refuse_after_end(db, run_id, status));
  if (one_of(status, {"failed", "waiting_runtime", "interrupted", "cancelled"})) {
    KOVRA_TRY_VOID(sweep(store, run_id, status));
  }
  if (ending_status(status)) {
    KOVRA_TRY_VOID(settle_submissions(db, run_id, status, error));
  }
  KOVRA_TRY_VOID(lifecycle_entry(db, run_id, status));
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE runs SET status=?2, error=?3 WHERE id=?1", run_id, status, error));
  // Called after the row is updated and before the commit, so the collaborator can read the new
  // status through db, and its failure stops this function from committing.
  KOVRA_TRY_VOID(collaborators.run_ended(db, run_id, status));
  if (tx.owns()) KOVRA_TRY_VOID(detail::commit(tx));
  return ok();
}

}  // namespace kovra::runtime::store
