// Run snapshots over the skill tables: binding, access, the reads of a run's skills and resume.

#include "kovra/agent_skills/run_snapshots.hpp"

#include <algorithm>

#include "kovra/agent_skills/revision_rules.hpp"
#include "kovra/base/json.hpp"
#include "store_statements.hpp"

namespace kovra::agent_skills::sqlite {
namespace {

using detail::bound;
using detail::texts;
using detail::exec;
using detail::text_row;

// The unavailable-skill message names at most this many of the run's skills.
constexpr int kListedIds = 40;

bool contains(std::span<const std::string> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A skill enters a run when its row is enabled, the selection names it and the run holds each
// capability it needs. An absent selection admits any id, while one that is present but empty
// admits none. A skill that needs nothing passes the last test, since all_of is true on an empty
// list. With needs "a" and "b" and capabilities of only "a", the skill is left out.
bool eligible(const RegistryRow& row, std::span<const std::string> capabilities,
              const std::optional<std::vector<std::string>>& selection) {
  if (!row.enabled) return false;
  if (selection && !contains(*selection, row.descriptor.id)) return false;
  const auto& needed = row.descriptor.required_capabilities;
  return std::all_of(needed.begin(), needed.end(), [&](const std::string& c) { return contains(capabilities, c); });
}

// Gives the text stored in skill_runs.capabilities, such as ["a","b"], in the caller's order.
// capabilities_of reads the same form back on a resume, so the two must change together.
std::string capabilities_text(std::span<const std::string> capabilities) {
  json::Array names;
  for (const auto& c : capabilities) names.emplace_back(c);
  return json::to_string(json::Value(std::move(names)));
}

// Any stored text that is not an array of strings is an error, not an empty list, so a damaged row
// stops the resume before its skills are checked.
Result<std::vector<std::string>> capabilities_of(std::string_view text) {
  KOVRA_TRY(const json::Value value, json::parse(text));
  const auto* names = value.if_array();
  if (names == nullptr) return json::json_error("invalid type: expected a sequence of capability names");
  std::vector<std::string> out;
  for (const auto& name : *names) {
    if (!name.is_string()) return json::json_error("invalid type: expected a capability name");
    out.emplace_back(name.get_string());
  }
  return out;
}

// The statement takes the run as its only argument and selects descriptor JSON. One descriptor
// that cannot be parsed fails the whole read, so callers never get a shortened list.
Result<std::vector<SkillDescriptor>> descriptors(Connection& db, std::string_view sql, std::string_view run) {
  KOVRA_TRY(const auto rows, texts(db, sql, run));
  std::vector<SkillDescriptor> out;
  out.reserve(rows.size());
  for (const auto& text : rows) {
    KOVRA_TRY(auto descriptor, SkillDescriptor::from_json(text));
    out.push_back(std::move(descriptor));
  }
  return out;
}

// Steps 9.1 to 9.6 of a resume for one carried skill.
Result<void> carry(Connection& db, std::string_view scope, std::string_view resuming, const SkillDescriptor& candidate,
                   const CarriedWriter& write) {
  // The stored descriptor is matched as text, so to_json must give exactly the bytes that were
  // stored. A change to key order or number format there would stop older rows from matching.
  const std::string text = candidate.to_json();
  KOVRA_TRY(
      const std::string bundle,
      detail::required_text(db, "SELECT bundle FROM skill_revisions WHERE scope=?1 AND id=?2 AND descriptor=?3 LIMIT 1",
                            scope, candidate.id, text));
  KOVRA_TRY(const auto revision, SkillRevision::from_json(bundle));
  // Validation comes before the writer and the cache, so neither is handed a revision that fails
  // it.
  KOVRA_TRY_VOID(revision.validate());
  if (write) KOVRA_TRY_VOID(write(revision));
  KOVRA_TRY_VOID(cache_revision(db, scope, revision));
  // Moves the resuming run from the hash it was bound with to the carried one and makes the skill
  // active. An UPDATE cannot add a row, so a skill outside the resuming run's snapshot is not
  // introduced here.
  return exec(db, "UPDATE skill_snapshots SET hash=?1,active=1 WHERE run=?2 AND id=?3",
              operations::revision_key(candidate), resuming, candidate.id);
}

}  // namespace

// Must run inside the caller's transaction. The run row and its snapshot rows have to be committed
// together, because a later call that finds the run row returns early and would not fill in
// missing snapshots.
Result<void> bind_in_transaction(Connection& db, std::string_view scope, std::string_view run,
                                 std::span<const std::string> capabilities,
                                 const std::optional<std::vector<std::string>>& selection) {
  KOVRA_TRY(const auto bound_scope, text_row(db, "SELECT scope FROM skill_runs WHERE run=?1", run));
  // Binding again in the same scope succeeds and changes nothing; the capabilities and selection
  // of the second call are ignored. Another scope is refused.
  if (bound_scope) return *bound_scope == scope ? ok() : Result<void>(Error::coded(kRunScopeChanged));
  const std::string names = capabilities_text(capabilities);
  KOVRA_TRY_VOID(exec(db, "INSERT INTO skill_runs(run,scope,capabilities) VALUES(?1,?2,?3)", run, scope, names));
  KOVRA_TRY(const auto rows, registry_rows(db, scope));
  for (const auto& row : rows) {
    if (!eligible(row, capabilities, selection)) continue;
    // The row copies the registry's hash, which pins the run to that revision even if the registry
    // later moves on. Preloaded skills start active with 1, the others wait with 0 until they are
    // loaded.
    KOVRA_TRY_VOID(exec(db, "INSERT INTO skill_snapshots(run,id,hash,active) VALUES(?1,?2,?3,?4)",
                        run, row.descriptor.id, row.hash, std::int64_t{row.descriptor.preloaded() ? 1 : 0}));
  }
  return ok();
}

// Wraps the binding in its own transaction, for callers that have none open. An error returns
// before the commit.
Result<void> bind_selected(Connection& db, std::string_view scope, std::string_view run,
                           std::span<const std::string> capabilities,
                           const std::optional<std::vector<std::string>>& selection) {
  KOVRA_TRY(auto unit, detail::Unit::begin(db));
  KOVRA_TRY_VOID(bind_in_transaction(db, scope, run, capabilities, selection));
  return unit.commit();
}

// Revocation counts for the run as a whole: one row for any of its skills refuses every later
// access. count(*) gives a row even when nothing matches, so the decision rests on the number.
Result<void> ensure_access(Connection& db, std::string_view run) {
  KOVRA_TRY(auto stmt, bound(db, "SELECT count(*) FROM skill_access_revocations WHERE run=?1", run));
  KOVRA_TRY(const bool row, stmt.step());
  if (row && stmt.column_int64(0) != 0) return Error::coded(kAccessRevoked);
  return ok();
}

// The scope comes from the run and the hash from its snapshot, so this yields the revision the run
// is pinned to, not the registry's current one. The revision is parsed but not validated; snapshot
// adds that step.
Result<SkillRevision> snapshot_raw(Connection& db, std::string_view run, std::string_view skill_id) {
  KOVRA_TRY(const auto bundle, text_row(db,
                                        "SELECT v.bundle FROM skill_snapshots s JOIN skill_runs r ON r.run=s.run "
                                        "JOIN skill_revisions v ON v.scope=r.scope AND v.id=s.id AND v.hash=s.hash "
                                        "WHERE s.run=?1 AND s.id=?2",
                                        run, skill_id));
  if (bundle) return SkillRevision::from_json(*bundle);
  // No match can mean an unknown run, a skill outside the snapshot or a revision that is not
  // stored. All three give the same error, which carries the first ids the run does hold.
  KOVRA_TRY(const auto held, texts(db, "SELECT id FROM skill_snapshots WHERE run=?1 ORDER BY id LIMIT ?2",
                                   run, std::int64_t{kListedIds}));
  return operations::unavailable(skill_id, held).to_error();
}

Result<SkillRevision> snapshot(Connection& db, std::string_view run, std::string_view skill_id) {
  KOVRA_TRY(auto revision, snapshot_raw(db, run, skill_id));
  KOVRA_TRY_VOID(revision.validate());
  return revision;
}

// Lists active and inactive skills alike. The order by id matters beyond display, because the
// paging in operations::list skips everything up to its cursor and relies on it.
Result<std::vector<SkillDescriptor>> catalog(Connection& db, std::string_view run) {
  return descriptors(db,
                     "SELECT v.descriptor FROM skill_snapshots s JOIN skill_runs r ON r.run=s.run "
                     "JOIN skill_revisions v ON v.scope=r.scope AND v.id=s.id AND v.hash=s.hash "
                     "WHERE s.run=?1 ORDER BY s.id",
                     run);
}

// Works out the active set as it would be after a change, without writing it. With "b" and "c"
// active, adding "a" and leaving out "c" gives "a", "b". Leaving out is applied last, so an id
// passed as both ends up absent.
Result<SkillContext> projected(Connection& db, std::string_view run, std::optional<std::string_view> add,
                               std::optional<std::string_view> leave_out) {
  KOVRA_TRY(const auto listed, catalog(db, run));
  KOVRA_TRY(auto ids, texts(db, "SELECT id FROM skill_snapshots WHERE run=?1 AND active<>0", run));
  if (add && !contains(ids, *add)) ids.emplace_back(*add);
  if (leave_out) std::erase(ids, *leave_out);
  // The query has no ORDER BY and an added id lands at the end. Sorting makes the projection
  // depend on which skills are active, not on how they became so.
  std::sort(ids.begin(), ids.end());
  std::vector<SkillRevision> active;
  active.reserve(ids.size());
  for (const auto& id : ids) {
    // An added id that the run's snapshot lacks fails here, so a trial load of an unknown skill
    // never gives a context.
    KOVRA_TRY(auto revision, snapshot_raw(db, run, id));
    active.push_back(std::move(revision));
  }
  return project(listed, active);
}

Result<std::string> context(Connection& db, std::string_view run, std::optional<std::string_view> add) {
  KOVRA_TRY(const auto projection, projected(db, run, add));
  return projection.text();
}

// Finds the activated texts for pairs of id and content hash. Results follow the order of the
// pairs, but a pair without a match is dropped, so the list can be shorter and must not be matched
// by index. An unbound run gives an empty list.
Result<std::vector<ActivatedSkill>> revisions(Connection& db, std::string_view run, std::span<const SkillPair> pairs) {
  std::vector<ActivatedSkill> out;
  KOVRA_TRY(const auto scope, text_row(db, "SELECT scope FROM skill_runs WHERE run=?1", run));
  if (!scope) return out;
  for (const auto& pair : pairs) {
    KOVRA_TRY(const auto bundles,
              texts(db, "SELECT bundle FROM skill_revisions WHERE scope=?1 AND id=?2", *scope, pair.skill_id));
    for (const auto& bundle : bundles) {
      auto revision = SkillRevision::from_json(bundle);
      // A bundle that cannot be parsed is passed over like one with another hash. Once the hash
      // matches, a failing body ends the whole call.
      if (!revision || revision->descriptor.content_hash != pair.content_hash) continue;
      KOVRA_TRY(auto body, revision->body());
      const auto& d = revision->descriptor;
      out.push_back(ActivatedSkill{d.id, d.revision, d.content_hash, std::move(body)});
      break;
    }
  }
  return out;
}

// Candidates are the skills active in the run plus those revoked from it, even if inactive. UNION
// drops equal pairs of id and hash, so a skill both active and revoked at one hash appears once,
// but at two hashes it appears twice.
Result<std::vector<SkillDescriptor>> resume_candidates(Connection& db, std::string_view run) {
  return descriptors(db,
                     "SELECT v.descriptor FROM (SELECT id,hash FROM skill_snapshots WHERE run=?1 AND active<>0 "
                     "UNION SELECT id,hash FROM skill_access_revocations WHERE run=?1) c "
                     "JOIN skill_runs r ON r.run=?1 "
                     "JOIN skill_revisions v ON v.scope=r.scope AND v.id=c.id AND v.hash=c.hash "
                     "ORDER BY c.id,c.hash",
                     run);
}

Result<void> resume_active(Connection& db, std::string_view resumed, std::string_view resuming,
                           const CarriedWriter& write, const FitCheck& fit) {
  if (resumed == resuming) return Error::coded(kResumeRequiresNewRun);
  KOVRA_TRY(auto unit, detail::Unit::begin(db));
  KOVRA_TRY(const auto previous, text_row(db, "SELECT previous FROM skill_resume_bindings WHERE run=?1", resuming));
  // The binding row makes a resume repeatable: the same earlier run succeeds again without
  // carrying, writing or checking the fit a second time. A different earlier run is refused.
  if (previous) return *previous == resumed ? unit.commit() : Result<void>(Error::coded(kResumePayloadChanged));
  KOVRA_TRY(const std::string scope,
            detail::required_text(db, "SELECT scope FROM skill_runs WHERE run=?1", resuming));
  KOVRA_TRY(const auto earlier_scope, text_row(db, "SELECT scope FROM skill_runs WHERE run=?1", resumed));
  // An earlier run that is not in the tables has nothing to carry, yet the binding below is still
  // recorded. The resuming run, by contrast, must already be bound.
  if (earlier_scope) {
    if (*earlier_scope != scope) return Error::coded(kRunScopeChanged);
    KOVRA_TRY(const std::string names,
              detail::required_text(db, "SELECT capabilities FROM skill_runs WHERE run=?1", resuming));
    KOVRA_TRY(const auto capabilities, capabilities_of(names));
    KOVRA_TRY(const auto listed, catalog(db, resuming));
    KOVRA_TRY(const auto candidates, resume_candidates(db, resumed));
    // All candidates are checked together before the first carry, so the writer is not called for
    // a set that is refused.
    KOVRA_TRY_VOID(operations::check_resume(candidates, listed, capabilities));
    for (const auto& candidate : candidates) KOVRA_TRY_VOID(carry(db, scope, resuming, candidate, write));
    // The context is read after the carries, within the same transaction, so it includes the
    // skills just made active. A fit that fails returns before the commit.
    KOVRA_TRY(const std::string text, context(db, resuming));
    if (fit) KOVRA_TRY_VOID(fit(text));
  }
  // Written last and committed with the carried flags, so a binding that exists means the carry
  // was completed.
  KOVRA_TRY_VOID(exec(db, "INSERT INTO skill_resume_bindings(run,previous) VALUES(?1,?2)", resuming, resumed));
  return unit.commit();
}

}  // namespace kovra::agent_skills::sqlite
