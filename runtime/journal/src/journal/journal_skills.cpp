// The skill reads of a run's requests: the skill context text, the projected skills, and the
// stored revisions a history message names. Each is one job over the run's snapshot.

#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {

namespace skills = agent_skills::sqlite;

Task<Result<std::string>> RuntimeJournal::skill_context(ports::RunRecord run) {
  return job(JobKind::plain, [run_id = std::move(run.id)](store::Store::Locked& store,
                                                          store::EventFeed&) -> Result<std::string> {
    KOVRA_TRY(const auto projection, skills::projected(store.connection(), run_id));
    return projection.text();
  });
}

Task<Result<agent_skills::SkillContext>> RuntimeJournal::active_skills(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return skills::projected(store.connection(), run_id);
  });
}

Task<Result<std::vector<agent_skills::ActivatedSkill>>> RuntimeJournal::skill_revisions(
    std::string run_id, std::vector<ports::SkillReference> references) {
  std::vector<skills::SkillPair> pairs;
  pairs.reserve(references.size());
  for (auto& ref : references) pairs.push_back({std::move(ref.skill_id), std::move(ref.content_hash)});
  return job(JobKind::plain, [run_id = std::move(run_id), pairs = std::move(pairs)](store::Store::Locked& store,
                                                                                    store::EventFeed&) {
    return skills::revisions(store.connection(), run_id, pairs);
  });
}

}  // namespace kovra::runtime::journal
