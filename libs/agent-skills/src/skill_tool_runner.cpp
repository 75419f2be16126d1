// Skill tool calls on the skill tables: the replay check, the active flag and the operation row
// are one transaction.

#include "kovra/agent_skills/skill_tool_runner.hpp"

#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "store_statements.hpp"

namespace kovra::agent_skills::sqlite {

namespace {

// Runs one skill tool call for a run and records its result, so that a repeated request gets the
// stored answer instead of a second execution. The entry point checks access, opens a transaction,
// looks for an earlier record and only then passes the call on by operation name. Loading and
// unloading change just the active flag of the run's snapshot row, while listing and reading leave
// the snapshot alone. The flag and the record are committed together, so neither exists without
// the other.
struct Recorded {
  std::string result;
  std::string fingerprint;
};

Result<std::optional<Recorded>> recorded(Connection& db, std::string_view run, std::string_view request) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT result,fingerprint FROM skill_operations WHERE run=?1 AND request=?2",
                                     run, request));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Recorded>();
  return std::optional<Recorded>(Recorded{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

Result<bool> bound_once(Connection& db, std::string_view run) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT COUNT(*) FROM skill_runs WHERE run=?1", run));
  KOVRA_TRY_VOID(stmt.step());
  return stmt.column_int64(0) == 1;
}

// An UPDATE that matches no row is not an error. load and unload therefore fetch the snapshot
// first, which fails for a skill the run does not hold.
Result<void> set_active(Connection& db, std::string_view run, std::string_view skill_id, bool active) {
  return detail::exec(db, "UPDATE skill_snapshots SET active=?3 WHERE run=?1 AND id=?2",
                      run, skill_id, std::int64_t{active ? 1 : 0});
}

// A skill missing from the snapshot counts as inactive, so reading an unknown skill reports that
// it is not loaded, not that it is unavailable.
Result<bool> is_active(Connection& db, std::string_view run, std::string_view skill_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT active FROM skill_snapshots WHERE run=?1 AND id=?2", run, skill_id));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

Result<json::Value> load(Connection& db, std::string_view run, std::string_view skill_id, const FitCheck& fit) {
  KOVRA_TRY(const SkillRevision revision, snapshot(db, run, skill_id));
  // The context is tried with the skill loaded before the flag changes, so a load that would not
  // fit leaves the run as it was.
  KOVRA_TRY(const std::string text, context(db, run, skill_id));
  if (fit) KOVRA_TRY_VOID(fit(text));
  KOVRA_TRY_VOID(set_active(db, run, skill_id, true));
  return operations::loaded(skill_id, revision);
}

Result<json::Value> read(Connection& db, std::string_view run, std::string_view skill_id, const json::Value& input) {
  KOVRA_TRY(const bool active, is_active(db, run, skill_id));
  if (!active) return operations::not_loaded().to_error();
  KOVRA_TRY(const SkillRevision revision, snapshot(db, run, skill_id));
  return operations::read(skill_id, revision, input);
}

// Unloading a skill that is not active succeeds as well; only one outside the run's snapshot is an
// error.
Result<json::Value> unload(Connection& db, std::string_view run, std::string_view skill_id) {
  KOVRA_TRY(const SkillRevision revision, snapshot(db, run, skill_id));
  KOVRA_TRY_VOID(set_active(db, run, skill_id, false));
  return operations::unloaded(skill_id);
}

Result<json::Value> carry_out(Connection& db, std::string_view run, std::string_view operation,
                              const json::Value& input, const FitCheck& fit) {
  // A missing or non-text skill_id becomes the empty text. Listing ignores it, and the other
  // operations go on to look that id up.
  const json::Value* id = input.is_object() ? input.get_object().if_contains("skill_id") : nullptr;
  const std::string_view skill_id =
      id != nullptr && id->is_string() ? std::string_view(id->get_string().data(), id->get_string().size())
                                       : std::string_view();
  if (operation == kSkillList) {
    KOVRA_TRY(const std::vector<SkillDescriptor> descriptors, catalog(db, run));
    return operations::list(descriptors, input);
  }
  if (operation == kSkillLoad) return load(db, run, skill_id, fit);
  if (operation == kSkillRead) return read(db, run, skill_id, input);
  if (operation == kSkillUnload) return unload(db, run, skill_id);
  return Error::coded(kUnknownOperation);
}

}  // namespace

Result<json::Value> execute(Connection& db, std::string_view run, std::string_view request,
                            std::string_view operation, const json::Value& input, const FitCheck& fit) {
  // A run that lost access is refused even what it did before.
  KOVRA_TRY_VOID(ensure_access(db, run));
  KOVRA_TRY(detail::Unit unit, detail::Unit::begin(db));
  KOVRA_TRY(const std::string fingerprint, operations::operation_fingerprint(operation, input));
  KOVRA_TRY(const std::optional<Recorded> before, recorded(db, run, request));
  if (before) {
    // A request id stands for one operation with one input. The same id with another payload is
    // refused, so the caller does not receive an answer to a different question.
    if (before->fingerprint != fingerprint) return Error::coded(kRequestPayloadChanged);
    // The replay returns without a commit because nothing was written. The answer is the one from
    // the first call, even if the skill's active flag has changed since.
    return json::parse(before->result);
  }
  KOVRA_TRY(const bool bound, bound_once(db, run));
  if (!bound) return Error::coded(kRunUnbound);
  // A failing operation returns before the row is inserted, so failures are not recorded and the
  // same request id can be tried again.
  KOVRA_TRY(json::Value result, carry_out(db, run, operation, input, fit));
  const std::string text = json::to_string(result);
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO skill_operations(run,request,result,fingerprint) VALUES(?1,?2,?3,?4)",
                              run, request, std::string_view(text), std::string_view(fingerprint)));
  // The result is handed out only once the commit has succeeded, so a caller never sees an answer
  // whose effect was not kept.
  KOVRA_TRY_VOID(unit.commit());
  return result;
}

}  // namespace kovra::agent_skills::sqlite
