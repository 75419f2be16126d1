// Admission, settlement and cleanup of the durable resource holds.

#include "kovra/runtime/store/resource_holds.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "kovra/agent_core/resources.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/run_status.hpp"

namespace kovra::runtime::store::holds {
namespace {

namespace resources = agent_core::resources;

bool is_any(std::string_view d, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), d) != set.end();
}

// SQLite reports autocommit while no explicit transaction is open. Callers use this where a check
// and a write, or several writes, must stand or fall together; `text` becomes the error's message.
Result<void> need_transaction(sqlite::Database& db, std::string_view text) {
  if (db.autocommit()) return Error::coded("transaction_required", text);
  return ok();
}

// Whether the statement of `sql` with `args` bound gives a row.
template <class... Args>
Result<bool> exists_bound(sqlite::Database& db, std::string_view sql, const Args&... args) {
  // Only the first row is stepped to, so the queries passed here select a constant and stop at
  // LIMIT 1.
  KOVRA_TRY(auto stmt, sqlite::bound(db, sql, args...));
  return stmt.step();
}

Refusal refusal(std::string code, std::string reason, json::Object details) {
  return Refusal{std::move(code), std::move(reason), json::Value(std::move(details))};
}

// A running process of another run may touch anything the process domain stands against.
Result<std::optional<Refusal>> process_check(sqlite::Database& db, std::string_view run_id,
                                             const std::vector<std::string>& domains) {
  // Domains outside this list skip the query altogether: a tool that claims only "mcp" is not held
  // up by another run's process.
  const bool touches = std::any_of(domains.begin(), domains.end(), [](const std::string& d) {
    return is_any(d, {"files", "graphical", "computer", "browser_isolated", "process"});
  });
  if (!touches) return std::optional<Refusal>();
  // The narrower query applies only when all the domains are device ones. With {"files",
  // "computer"} the plain one runs, and any live process of another run refuses the call. An empty
  // list never gets here, as it has already returned above.
  const bool isolated_ok = std::all_of(domains.begin(), domains.end(), [](const std::string& d) {
    return is_any(d, {"computer", "graphical", "browser_isolated"});
  });
  KOVRA_TRY(const bool found,
            exists_bound(db,
                         "SELECT 1 FROM process_records WHERE run_id<>?1 AND status IN " +
                             std::string(kLiveProcessStatuses) +
                             (isolated_ok ? " AND NOT (status='running' AND json_valid(payload) AND "
                                            "json_type(payload, '$.isolated_process')='true') LIMIT 1"
                                          : " LIMIT 1"),
                         run_id));
  if (!found) return std::optional<Refusal>();
  json::Object details;
  details["resource"] = "process";
  return std::optional<Refusal>(refusal("resource_process_active",
                                        "A process from another run may still affect this resource.",
                                        std::move(details)));
}

// Gives one invocation other than `invocation_id` that holds `held`, or nothing. An invocation's
// own holds never stand against it, so asking again for what it already holds is no conflict here.
Result<std::optional<std::string>> holder_of(sqlite::Database& db, std::string_view invocation_id,
                                             std::string_view requested, std::string_view held) {
  // Only a request for "mcp" itself, checked against "mcp", also matches the named domains such as
  // "mcp:files". A request for "mcp:files" compares by equality, so it does not meet a hold on
  // "mcp:mail" through this pattern.
  const bool wide_mcp = requested == "mcp" && held == "mcp";
  KOVRA_TRY(auto stmt, db.prepare(wide_mcp ? "SELECT invocation_id FROM invocation_resource_holds WHERE "
                                             "(domain=?1 OR domain GLOB 'mcp:*') AND invocation_id<>?2 LIMIT 1"
                                           : "SELECT invocation_id FROM invocation_resource_holds WHERE domain=?1 "
                                             "AND invocation_id<>?2 LIMIT 1"));
  KOVRA_TRY_VOID(stmt.bind_text(1, held));
  KOVRA_TRY_VOID(stmt.bind_text(2, invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// With `or_ignore`, a row that would break a uniqueness constraint is skipped and marking twice
// does no harm. Without it, such a row fails the call, and the rows inserted before it stay until
// the caller rolls back.
Result<void> insert_holds(sqlite::Database& db, std::string_view holder, std::string_view run_id,
                          const std::vector<std::string>& domains, bool or_ignore) {
  KOVRA_TRY(auto stmt, db.prepare(or_ignore ? "INSERT OR IGNORE INTO invocation_resource_holds(invocation_id, "
                                              "run_id, domain) VALUES(?1, ?2, ?3)"
                                            : "INSERT INTO invocation_resource_holds(invocation_id, run_id, domain) "
                                              "VALUES(?1, ?2, ?3)"));
  for (const auto& d : domains) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the binds on each pass.
    stmt.reset();
    KOVRA_TRY_VOID(stmt.bind_text(1, holder));
    KOVRA_TRY_VOID(stmt.bind_text(2, run_id));
    KOVRA_TRY_VOID(stmt.bind_text(3, d));
    KOVRA_TRY_VOID(stmt.run());
  }
  return ok();
}

// A receipt that shows the step left nothing behind: quiet input, or a known execution.
bool receipt_settles(const json::Value& receipt) {
  const auto* r = receipt.if_object();
  if (r == nullptr) return false;
  // Quiet input is enough by itself: the outcome and the result are not looked at.
  if (const auto* q = r->if_contains("input_quiescent"); q && q->is_bool() && q->get_bool()) return true;
  const auto* outcome = r->if_contains("outcome");
  if (outcome == nullptr || !outcome->is_string()) return false;
  const json::Value* executed = nullptr;
  if (const auto* res = r->if_contains("result"); res && res->is_object())
    executed = res->get_object().if_contains("executed");
  // Without a boolean `executed` in the result it stays unknown whether the step ran, so even
  // "succeeded" does not settle it.
  if (executed == nullptr || !executed->is_bool()) return false;
  if (outcome->get_string() == "succeeded") return true;
  // A rejection settles only if nothing was executed.
  // {"outcome":"rejected","result":{"executed":false}} settles, the same with true does not, and
  // neither does any other outcome, such as "failed".
  return outcome->get_string() == "rejected" && !executed->get_bool();
}

Result<bool> steps_settled(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto records, steps::read(db, invocation_id));
  // No recorded steps means no evidence, not a clean end, so the answer is false and the caller
  // keeps the holds.
  if (records.empty()) return false;
  for (const auto& rec : records) {
    const auto& o = rec.get_object();
    // A single step that is unrecorded or unsettled decides for the whole invocation. The receipt
    // is read only once the state is "recorded", so a step in another state need not carry one; a
    // recorded step must have the member, as `at` throws when it is absent.
    if (o.at("state") != "recorded" || !receipt_settles(o.at("receipt"))) return false;
  }
  return true;
}

// The same three names are spelled out in the SQL of `settle` and in the lists of `process_check`,
// so a change to the set has to be made in all of them.
bool is_device_domain(std::string_view domain) { return is_any(domain, {"graphical", "computer", "browser_isolated"}); }

// Whether a call of the run past its planning claimed a device domain. A stored definition that
// does not read counts as one: the hold then stands where it may be needed.
Result<bool> used_devices(sqlite::Database& db, std::string_view run_id) {
  // The json_valid condition leaves out rows whose metadata is not JSON, on which json_extract
  // would raise an error and end the scan.
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT json_extract(metadata,'$.definition') FROM tool_invocations "
                                         "WHERE run_id=?1 AND state<>'planned' AND json_valid(metadata)"));
  KOVRA_TRY_VOID(stmt.bind_text(1, run_id));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return false;
    // Valid metadata without a definition is passed over, unlike a definition that is there but
    // cannot be read.
    if (stmt.column_is_null(0)) continue;
    auto definition = json::read_text<agent_types::ToolDefinition>(stmt.column_text(0));
    if (!definition) return true;
    const auto claimed = resources::domains(*definition);
    if (std::any_of(claimed.begin(), claimed.end(), [](const std::string& d) { return is_device_domain(d); })) {
      return true;
    }
  }
}

// Cleanup holds have no invocation behind them, so a made-up id fills the invocation column: run
// "r1" and tool "shell" give "tool-cleanup:r1:shell". Marking and confirming both build it here,
// since the confirmation finds its rows by this exact text.
std::string tool_cleanup_holder(std::string_view run_id, std::string_view tool_id) {
  return "tool-cleanup:" + std::string(run_id) + ":" + std::string(tool_id);
}

}  // namespace

// Adds the check against other runs' processes to the ordinary admission. Processes are looked up
// in their own records because a live process may have no hold left: `settle_with_processes` drops
// the "process" hold once the record exists. A refusal writes nothing.
Result<std::optional<Refusal>> acquire_desktop(sqlite::Database& db, std::string_view invocation_id,
                                               std::string_view run_id, const agent_types::ToolDefinition& tool) {
  const auto domains = resources::domains(tool);
  KOVRA_TRY(auto refused, process_check(db, run_id, domains));
  if (refused) return refused;
  return acquire(db, invocation_id, run_id, tool);
}

// An empty optional means admitted, with the holds written; a refusal is an ordinary value, and an
// error means the question could not be answered.
Result<std::optional<Refusal>> acquire(sqlite::Database& db, std::string_view invocation_id, std::string_view run_id,
                                       const agent_types::ToolDefinition& tool) {
  // The conflict check and the insert must share one transaction, or another connection could take
  // a conflicting hold between them.
  KOVRA_TRY_VOID(need_transaction(db, kAdmissionNeedsTransaction));
  KOVRA_TRY(auto refused, conflict(db, invocation_id, tool));
  if (refused) return refused;
  // The plain insert is used here, so a duplicate hold is reported and not passed over. Domains
  // inserted before a failure remain until the caller's transaction is rolled back.
  KOVRA_TRY_VOID(insert_holds(db, invocation_id, run_id, resources::domains(tool), false));
  return std::optional<Refusal>();
}

// Only reads, so it can also be asked without the intent to acquire. Each domain of the tool is
// tried against the domains that conflict with it, and the first holder found ends the search;
// further conflicts are not reported.
Result<std::optional<Refusal>> conflict(sqlite::Database& db, std::string_view invocation_id,
                                        const agent_types::ToolDefinition& tool) {
  for (const auto& d : resources::domains(tool)) {
    for (const auto& c : resources::conflicts(d)) {
      KOVRA_TRY(auto holder, holder_of(db, invocation_id, d, c));
      if (!holder) continue;
      json::Object details;
      // Names the domain the tool asked for, which may differ from the one the other invocation
      // holds.
      details["resource"] = d;
      details["conflicting_invocation"] = *holder;
      return std::optional<Refusal>(refusal("resource_cleanup_pending",
                                            "A previous invocation may still affect this resource.",
                                            std::move(details)));
    }
  }
  return std::optional<Refusal>();
}

// Decides which holds an outcome frees. "pending" frees none, "uncertain" at most the device ones,
// and any other text, known or not, frees them all, so a new outcome that must keep holds needs a
// branch of its own.
Result<void> settle(sqlite::Database& db, std::string_view invocation_id, std::string_view outcome,
                    const json::Value& result) {
  if (const auto* o = result.if_object()) {
    // An unconfirmed worker may still be acting, so this flag outranks the outcome: even
    // "succeeded" then frees nothing.
    if (const auto* w = o->if_contains("worker_unconfirmed"); w && w->is_bool() && w->get_bool()) return ok();
  }
  if (outcome == "pending") return ok();
  if (outcome == "uncertain") {
    // Without a device hold there is nothing an uncertain outcome could free, so the step records
    // are not read.
    KOVRA_TRY(const bool desktop,
              exists_bound(db,
                           "SELECT 1 FROM invocation_resource_holds WHERE invocation_id=?1 AND domain IN "
                           "('computer','graphical','browser_isolated') LIMIT 1",
                           invocation_id));
    if (!desktop) return ok();
    KOVRA_TRY(const bool settled, steps_settled(db, invocation_id));
    if (!settled) return ok();
    // Settled steps speak for the device domains only. An uncertain invocation that holds "files"
    // and "computer" loses "computer" here and keeps "files".
    return sqlite::exec(db,
                        "DELETE FROM invocation_resource_holds WHERE invocation_id=?1 AND domain IN "
                        "('computer','graphical','browser_isolated')",
                        invocation_id);
  }
  return sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1", invocation_id);
}

// Settles as `settle` does, then lets a pending call that started a process give up its "process"
// hold, since the process record now stands for it.
Result<void> settle_with_processes(sqlite::Database& db, std::string_view invocation_id, std::string_view outcome,
                                   const json::Value& result) {
  KOVRA_TRY_VOID(need_transaction(db, kSettlementNeedsTransaction));
  if (const auto* o = result.if_object()) {
    // `settle` makes the same test but returns plain success, which cannot be told from a
    // settlement. Without the test here, a pending result with an unconfirmed worker would go on
    // to lose its "process" hold.
    if (const auto* w = o->if_contains("worker_unconfirmed"); w && w->is_bool() && w->get_bool()) return ok();
  }
  KOVRA_TRY_VOID(settle(db, invocation_id, outcome, result));
  if (outcome != "pending") return ok();
  const auto* o = result.if_object();
  if (o == nullptr) return ok();
  const auto* id = o->if_contains("id");
  const auto* unit = o->if_contains("unit");
  // A pending result that does not name both the process and its unit cannot be matched to a
  // record, so the hold stays.
  if (id == nullptr || unit == nullptr || !id->is_string() || !unit->is_string()) return ok();
  // The record must match by id, by unit and by the run of the hold itself, so a result naming
  // another run's process frees nothing. Holds on other domains, such as "files", are left for the
  // final outcome.
  return sqlite::exec(db,
                      "DELETE FROM invocation_resource_holds WHERE invocation_id=?1 AND domain='process' AND EXISTS("
                      "SELECT 1 FROM process_records p WHERE p.id=?2 AND p.unit=?3 AND p.status IN "
                      "('running','exited','failed','cancelled','interrupted') AND "
                      "p.run_id=invocation_resource_holds.run_id)",
                      invocation_id, std::string_view(id->get_string()), std::string_view(unit->get_string()));
}

// Frees "files" ahead of the settlement; the invocation's other domains stay held.
Result<void> release_files(sqlite::Database& db, std::string_view invocation_id) {
  return sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1 AND domain='files'",
                      invocation_id);
}

// Holds the tool's domains under the run's cleanup id without asking for conflicts. To `conflict`
// that id is a holder like any other, so calls that need these domains are refused until the
// cleanup is confirmed or the run's holds are released.
Result<void> mark_tool_cleanup(sqlite::Database& db, std::string_view run_id, const agent_types::ToolDefinition& tool) {
  KOVRA_TRY_VOID(need_transaction(db, kMigrationNeedsTransaction));
  return insert_holds(db, tool_cleanup_holder(run_id, tool.id), run_id, resources::domains(tool), true);
}

// Goes by the holder id alone, so all the domains marked for this tool are freed, even if its
// definition has changed since. Confirming what was never marked deletes no row and succeeds.
Result<void> confirm_tool_cleanup(sqlite::Database& db, std::string_view run_id,
                                  const agent_types::ToolDefinition& tool) {
  return sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1",
                      tool_cleanup_holder(run_id, tool.id));
}

// Returns the holder id it wrote, or the one already there when the run was marked before.
Result<std::string> mark_process_cleanup(sqlite::Database& db, std::string_view run_id) {
  std::string holder = "process-cleanup:" + std::string(run_id);
  KOVRA_TRY_VOID(insert_holds(db, holder, run_id, {"process"}, true));
  return holder;
}

Result<void> confirm_process_cleanup(sqlite::Database& db, std::string_view run_id) {
  return sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1",
                      "process-cleanup:" + std::string(run_id));
}

// Frees what ended runs left behind. A run qualifies when its row has an ended status, or when it
// has no row in `runs` but owns a device invocation; in both cases a live process record keeps its
// holds. A run id found in neither table is left alone.
Result<void> release_settled_runs(sqlite::Database& db) {
  std::vector<std::string> runs;
  {
    // The ids are collected in full before anything is deleted, so the deletes do not change the
    // table while this query is still reading it.
    KOVRA_TRY(auto stmt, db.prepare_pooled(
                             "SELECT DISTINCT h.run_id FROM invocation_resource_holds h "
                             "WHERE (EXISTS(SELECT 1 FROM runs r WHERE r.id=h.run_id AND r.status IN " +
                             std::string(kEndedRunStatuses) +
                             ") OR (NOT EXISTS(SELECT 1 FROM runs r WHERE r.id=h.run_id) AND "
                             "EXISTS(SELECT 1 FROM device_invocations d WHERE d.owner=h.run_id)))"
                             " AND NOT EXISTS("
                             "SELECT 1 FROM process_records p WHERE p.run_id=h.run_id AND p.status IN " +
                             std::string(kLiveProcessStatuses) + ") ORDER BY h.run_id"));
    for (;;) {
      KOVRA_TRY(const bool row, stmt.step());
      if (!row) break;
      runs.emplace_back(stmt.column_text(0));
    }
  }
  // The run's cleanup was the ended runtime's to confirm, and its calls were carried out by that
  // runtime and the processes they started, none of which is left: whatever a call's receipt
  // says (an observation cut short, an action whose last step went unanswered, a cancel never
  // confirmed), nothing of the run can still act. The receipts keep what is known.
  for (const auto& run : runs) {
    // Deletes by run, not by invocation, so the run's tool, process and graphical cleanup holds go
    // together with those of its calls.
    KOVRA_TRY_VOID(sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE run_id=?1", std::string_view(run)));
  }
  return ok();
}

// One hold on "graphical" stands for whichever device domains the run used. The result tells
// whether there is a cleanup to confirm; it is true as well when the hold was already in place.
Result<bool> mark_graphical_cleanup(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(const bool used, used_devices(db, run_id));
  if (!used) return false;
  KOVRA_TRY_VOID(insert_holds(db, "graphical-cleanup:" + std::string(run_id), run_id, {"graphical"}, true));
  return true;
}

Result<void> confirm_graphical_cleanup(sqlite::Database& db, std::string_view run_id) {
  return sqlite::exec(db, "DELETE FROM invocation_resource_holds WHERE invocation_id=?1",
                      "graphical-cleanup:" + std::string(run_id));
}

// Counts cleanup holds too, as they carry the run's id: a run whose calls are all settled is still
// pending until its cleanups are confirmed.
Result<bool> pending(sqlite::Database& db, std::string_view run_id) {
  return exists_bound(db, "SELECT 1 FROM invocation_resource_holds WHERE run_id=?1 LIMIT 1", run_id);
}

// Does not ask for conflicts, because the call is already under way and can no longer be refused.
// Holds that are already there are skipped.
Result<void> adopt_legacy(sqlite::Database& db, std::string_view invocation_id, std::string_view run_id,
                          const agent_types::ToolDefinition& tool) {
  KOVRA_TRY_VOID(need_transaction(db, kMigrationNeedsTransaction));
  return insert_holds(db, invocation_id, run_id, resources::domains(tool), true);
}

// Gives holds to calls that were under way in a store that did not record them. Needs an open
// transaction as soon as there is one call to adopt, since `adopt_legacy` insists on it.
Result<void> recover_legacy(sqlite::Database& db, std::uint32_t previous) {
  // Both ends are included: 1 and 17 go on, while 0 and 18 return without touching the database.
  if (previous < 1 || previous > 17) return ok();
  struct Legacy {
    std::string id, run_id;
    agent_types::ToolDefinition tool;
  };
  std::vector<Legacy> adopt;
  {
    // The CASE gives null for metadata that is not JSON, where json_extract alone would fail the
    // query.
    KOVRA_TRY(auto stmt, db.prepare("SELECT id, run_id, tool, CASE WHEN json_valid(metadata) THEN "
                                    "json_extract(metadata, '$.contract.resource') END FROM tool_invocations "
                                    "WHERE state='executing' ORDER BY rowid"));
    for (;;) {
      KOVRA_TRY(const bool row, stmt.step());
      if (!row) break;
      Legacy l{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)), {}};
      l.tool.id = std::string(stmt.column_text(2));
      // These rows give only the tool's id and at most one resource, so the effect is set to
      // unknown and the domains are worked out from that.
      l.tool.effect = agent_types::Effect::unknown;
      if (!stmt.column_is_null(3)) l.tool.resources.emplace_back(stmt.column_text(3));
      adopt.push_back(std::move(l));
    }
  }
  {
    KOVRA_TRY(auto stmt, db.prepare("SELECT payload FROM device_invocations WHERE state='dispatching' ORDER BY rowid"));
    for (;;) {
      KOVRA_TRY(const bool row, stmt.step());
      if (!row) break;
      // An unreadable payload fails the whole recovery, whereas unusable metadata above only
      // leaves the tool without a resource.
      KOVRA_TRY(auto invocation, json::read_text<agent_types::Invocation>(stmt.column_text(0)));
      adopt.push_back({invocation.id, invocation.run_id, std::move(invocation.tool)});
    }
  }
  // Adoption waits until both queries are finished, so a payload that fails to read leaves no
  // holds written.
  for (const auto& l : adopt) KOVRA_TRY_VOID(adopt_legacy(db, l.id, l.run_id, l.tool));
  return ok();
}

}  // namespace kovra::runtime::store::holds
