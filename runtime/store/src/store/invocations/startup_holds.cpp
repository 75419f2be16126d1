// The start-up settlement of resource holds: desktop and browser actions interrupted before any
// step went out are rejected and released; finished invocations give back their computer and
// files holds.

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::holds {
namespace {

// Clears resource holds left over in the store, in two passes. The first takes finalized UI
// actions whose outcome is unknown and which have no recorded step, marks them rejected and
// deletes their holds. The second deletes computer and files holds of finalized invocations in
// bulk, whatever the first pass decided. No transaction is opened here, so grouping the changes is
// up to the caller.
struct Candidate {
  std::string id, run_id, tool;
  std::optional<std::string> metadata;
};

Result<std::vector<Candidate>> candidates(sqlite::Database& db) {
  // DISTINCT folds an invocation with several holds into one candidate. A missing
  // worker_unconfirmed counts as 0 and qualifies, while a stored true extracts as 1 and rules the
  // row out. A single row in action_steps is also enough to exclude the invocation.
  KOVRA_TRY(auto stmt, db.prepare(
      "SELECT DISTINCT i.id, i.run_id, i.tool, i.metadata FROM tool_invocations i JOIN invocation_resource_holds h "
      "ON h.invocation_id=i.id AND h.run_id=i.run_id JOIN actions a ON a.id=i.id AND a.run_id=i.run_id "
      "WHERE i.state='finalized' AND i.result_sequence IS NOT NULL AND i.tool IN ('desktop_action','browser_action') "
      "AND a.status IN ('executing','uncertain') AND a.result IS NULL AND json_valid(i.result) "
      "AND json_extract(i.result, '$.outcome')='uncertain' AND json_extract(i.result, '$.data.code')='outcome_unknown' "
      "AND COALESCE(json_extract(i.result, '$.data.worker_unconfirmed'), 0)=0 "
      "AND NOT EXISTS(SELECT 1 FROM action_steps s WHERE s.invocation_id=i.id)"));
  std::vector<Candidate> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                   std::string(stmt.column_text(2)), detail::optional_text(stmt, 3)});
  }
}

}  // namespace

Result<void> settle_startup_holds(sqlite::Database& db, const std::function<void(const json::Object&)>& skipped) {
  // Every change below releases a hold: a store that holds none has nothing to settle.
  KOVRA_TRY(const std::int64_t held, db.query_int64("SELECT EXISTS(SELECT 1 FROM invocation_resource_holds)"));
  if (held == 0) return ok();
  // Candidates are read to the end before the loop starts, because the updates below change the
  // tables that the query selects from.
  KOVRA_TRY(const auto found, candidates(db));
  const std::string rejected =
      agent_core::invocation::interrupted(false, agent_types::Effect::unknown).to_json();
  for (const auto& c : found) {
    json::Value metadata;
    if (c.metadata) {
      // Unreadable metadata costs this candidate its rejection but does not stop the others. The
      // computer and files deletes after the loop can still release its holds.
      auto parsed = json::parse(*c.metadata);
      if (!parsed) {
        json::Object record;
        record["event"] = "startup_hold_skipped";
        record["invocation"] = c.id;
        record["error"] = parsed.error().message;
        if (skipped) skipped(record);
        continue;
      }
      metadata = std::move(*parsed);
    }
    // Absent metadata is passed on as JSON null. Invocations for which this returns false keep
    // their action row unchanged.
    if (!invocations::dispatches_ui_steps(c.tool, metadata)) continue;
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE actions SET status='rejected', result=?3 WHERE id=?1 AND run_id=?2",
                                std::string_view(c.id), std::string_view(c.run_id), std::string_view(rejected)));
    KOVRA_TRY_VOID(detail::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1",
                                std::string_view(c.id)));
  }
  // These deletes also cover finalized invocations that were never candidates, such as ones with a
  // known outcome. The computer domain is limited to desktop_action, the files domain to no
  // particular tool.
  KOVRA_TRY_VOID(db.exec("DELETE FROM invocation_resource_holds WHERE domain='computer' AND invocation_id IN "
                         "(SELECT id FROM tool_invocations WHERE tool='desktop_action' AND state='finalized')"));
  return db.exec("DELETE FROM invocation_resource_holds WHERE domain='files' AND invocation_id IN "
                 "(SELECT id FROM tool_invocations WHERE state='finalized')");
}

}  // namespace kovra::runtime::store::holds
