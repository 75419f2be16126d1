// The Studio skills a fresh run starts with.

#include "kovra/runtime/session/studio_preload.hpp"

#include <map>
#include <utility>

#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::session {
namespace {

constexpr std::string_view kStudioSource = "studio-";
constexpr std::string_view kStudioDraftFamily = "studio_draft";

// A skill qualifies by its source or by requiring the draft capability, so a skill from outside
// any Studio can be a candidate too.
bool is_candidate(const agent_skills::SkillDescriptor& skill) {
  if (skill.source.starts_with(kStudioSource)) return true;
  for (const auto& capability : skill.required_capabilities) {
    if (capability == kStudioDraftFamily) return true;
  }
  return false;
}

void log_not_preloaded(std::string_view run_id, std::string_view skill_id, const Error& failure) {
  json::Object fields;
  fields["event"] = "studio_skill_not_preloaded";
  fields["run"] = run_id;
  fields["skill"] = skill_id;
  fields["error"] = failure.message;
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace

// Keeps each candidate's descriptor and body size, not the body, in catalog order, which later
// decides who gets the budget first. One unreadable snapshot or body fails the whole plan.
Result<PreloadPlan> read_preload_plan(store::Store::Locked& store, std::string_view run_id) {
  auto& db = store.connection();
  PreloadPlan out;
  KOVRA_TRY(const auto configuration, store::run_configuration(db, run_id));
  if (const auto* studios = configuration.if_contains("studios")) out.studios = *studios;
  KOVRA_TRY(const auto catalog, agent_skills::sqlite::catalog(db, run_id));
  for (const auto& skill : catalog) {
    if (!is_candidate(skill)) continue;
    KOVRA_TRY(const auto revision, agent_skills::sqlite::snapshot(db, run_id, skill.id));
    KOVRA_TRY(const auto body, revision.body());
    out.candidates.push_back(PreloadCandidate{skill, body.size()});
  }
  return out;
}

// Takes skills greedily in the order given and returns their indexes. One that does not fit is
// passed over without ending the search. With limits of, say, 10 per skill and 20 in all, lengths
// 8, 12, 9, 5, 3 give indexes 0, 2 and 4: 12 is too long, 5 would make 22, and 3 reaches exactly
// 20.
std::vector<std::size_t> preload_budget(const std::vector<std::size_t>& lengths) {
  std::vector<std::size_t> out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] > kPreloadSkillLimit || total + lengths[i] > kPreloadTotalLimit) continue;
    total += lengths[i];
    out.push_back(i);
  }
  return out;
}

std::string preload_label(std::string_view source, const json::Value& studios) {
  // A bare "studio-" names no install, so it gets the general label, as do sources without the
  // prefix.
  if (!source.starts_with(kStudioSource) || source.size() == kStudioSource.size()) {
    return "Đã nạp kỹ năng tạo Studio";
  }
  // For the source "studio-abc" this is "abc", looked up among the `install_id` values of the
  // run's Studios. Without a match, or when the matching entry has no string name, the label says
  // "Studio".
  const std::string_view install = source.substr(kStudioSource.size());
  std::string name = "Studio";
  if (studios.is_array()) {
    for (const auto& entry : studios.as_array()) {
      const auto* object = entry.if_object();
      const auto* id = object != nullptr ? object->if_contains("install_id") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != install) continue;
      const auto* studio = object->if_contains("studio");
      if (studio != nullptr && studio->is_string()) name = std::string(studio->as_string());
      break;
    }
  }
  return "Đã nạp kỹ năng của " + name;
}

async::Task<Result<std::vector<PreloadedSkills>>> preload_studio_skills(
    std::shared_ptr<services::RuntimeServices> services, std::string run_id, std::optional<Result<PreloadPlan>> read) {
  // A plan the caller has already read is used as it is, and a failed one is returned as the error
  // without a second try.
  if (!read) {
    auto plan_read = [run_id](store::Store::Locked& store) { return read_preload_plan(store, run_id); };
    auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(plan_read));
    read = co_await std::move(reading);
  }
  auto& plan = *read;
  if (!plan) co_return plan.error();

  // Filled in candidate order, because the indexes the budget returns are used on `candidates`
  // below.
  std::vector<std::size_t> lengths;
  for (const auto& candidate : plan->candidates) lengths.push_back(candidate.length);
  // Grouped by source, so each source gives one label with its skills in load order, and the
  // sources come out sorted.
  std::map<std::string, std::vector<std::string>> loaded;
  auto journal = services->hosting->journal;
  for (const auto index : preload_budget(lengths)) {
    const auto& skill = plan->candidates[index].descriptor;
    json::Object arguments;
    arguments["skill_id"] = skill.id;
    auto loading = journal->run_skill_tool(run_id, "studio-preload:" + skill.id, std::string(agent_skills::kSkillLoad),
                                           json::Value(std::move(arguments)), {});
    auto answer = co_await std::move(loading);
    // A failed load is only logged and the rest go on. The budget was settled before the loop, so
    // the room it leaves is not offered to a skill passed over. A source whose loads all fail gets
    // no entry.
    if (!answer) {
      log_not_preloaded(run_id, skill.id, answer.error());
      continue;
    }
    loaded[skill.source].push_back(skill.name);
  }

  std::vector<PreloadedSkills> out;
  for (auto& [source, names] : loaded)
    out.push_back(PreloadedSkills{preload_label(source, plan->studios), std::move(names)});
  co_return out;
}

}  // namespace kovra::runtime::session
