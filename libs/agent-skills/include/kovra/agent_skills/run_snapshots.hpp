#pragma once
// What a run sees of the skills: the fixed set of revisions bound to it when it starts (its
// snapshot), its access, the skill context of its requests, and the carry-over of an earlier
// run's active skills to a run that resumes it. Installs and removals in the scope do not reach a
// bound run; only a withdrawal by source does, as a refusal of further access.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/context.hpp"
#include "kovra/agent_skills/records.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::sqlite {

inline constexpr std::string_view kRunScopeChanged = "skill_run_scope_changed";
inline constexpr std::string_view kAccessRevoked = "skill_access_revoked";
inline constexpr std::string_view kResumeRequiresNewRun = "skill_resume_requires_new_run";
inline constexpr std::string_view kResumePayloadChanged = "skill_resume_payload_changed";

// A skill revision named by a history message: the skill id and the revision's content hash.
struct SkillPair {
  std::string skill_id;
  std::string content_hash;
};

// Answers whether a skill context text fits the run; its failure refuses.
using FitCheck = std::function<Result<void>(std::string_view text)>;
// Writes one carried revision into the resuming run's folder; empty when nothing is written.
using CarriedWriter = std::function<Result<void>(const SkillRevision& revision)>;

// Binds the run to the scope with a snapshot of the scope's enabled skills that the selection (all
// when absent) names and whose required capabilities the run has; system skills marked to load
// always start active. A run already bound to the scope stays as it is; to another scope:
// "skill_run_scope_changed". A transaction of its own (a savepoint inside the caller's).
Result<void> bind_selected(Connection& db, std::string_view scope, std::string_view run,
                           std::span<const std::string> capabilities,
                           const std::optional<std::vector<std::string>>& selection);
// The same inside the transaction the caller opened.
Result<void> bind_in_transaction(Connection& db, std::string_view scope, std::string_view run,
                                 std::span<const std::string> capabilities,
                                 const std::optional<std::vector<std::string>>& selection);

// "skill_access_revoked" once a skill the run held active was withdrawn; an unbound run passes.
Result<void> ensure_access(Connection& db, std::string_view run);

// The revision the run holds for the skill, as stored; the "skill_unavailable" record when the
// run's snapshot lacks it.
Result<SkillRevision> snapshot_raw(Connection& db, std::string_view run, std::string_view skill_id);
// The same, checked.
Result<SkillRevision> snapshot(Connection& db, std::string_view run, std::string_view skill_id);

// The descriptors of the run's snapshot, active or not, by id.
Result<std::vector<SkillDescriptor>> catalog(Connection& db, std::string_view run);

// The run's skill context from its active skills, with `add` loaded and `leave_out` unloaded
// first (how a load or unload is tried before the flag changes).
Result<SkillContext> projected(Connection& db, std::string_view run, std::optional<std::string_view> add = {},
                               std::optional<std::string_view> leave_out = {});
Result<std::string> context(Connection& db, std::string_view run, std::optional<std::string_view> add = {});

// The activated skills named by (skill id, content hash) pairs, in pair order, looked up among
// every stored revision of the run's scope; a pair without one adds nothing, an unbound run gives
// none.
Result<std::vector<ActivatedSkill>> revisions(Connection& db, std::string_view run, std::span<const SkillPair> pairs);

// The descriptors of the run's active and revoked revisions, by id.
Result<std::vector<SkillDescriptor>> resume_candidates(Connection& db, std::string_view run);

// Carries the active skills of `resumed` over to `resuming` (bound before) at the revisions the
// earlier run held, then checks the new skill context with `fit`. Writes every carried revision
// with `write` when it is set; folders written stay when the call fails later.
Result<void> resume_active(Connection& db, std::string_view resumed, std::string_view resuming,
                           const CarriedWriter& write, const FitCheck& fit);

}  // namespace kovra::agent_skills::sqlite
