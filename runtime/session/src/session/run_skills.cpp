// Skill binding of a run: the family list and the selection by precedence, handed to the skills
// library, which writes the binding, the snapshot and the resume carry-over.

#include "kovra/runtime/session/run_skills.hpp"

#include <algorithm>
#include <map>

#include "kovra/agent_skills/run_snapshots.hpp"

namespace kovra::runtime::session {
namespace {

// substr shortens the count to what the text holds, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Project and Studio skills outrank the person's installs, which outrank what ships with the
// product.
int precedence(std::string_view source) {
  // The lower number wins. A source that matches none of the names here lands in class 1, ahead of
  // system and builtin.
  if (starts_with(source, "project-") || starts_with(source, "studio-")) return 0;
  if (source == "system" || source == "builtin") return 2;
  return 1;
}

bool passes(const InstalledSkill& entry, const std::vector<std::string>& project_ids,
            const std::vector<std::string>& studio_ids, const std::vector<std::string>& families) {
  const auto& d = entry.descriptor;
  if (!entry.enabled || d.source == "cloud") return false;
  // A project skill is matched by its own id, a studio skill by the rest of its source: "studio-"
  // has 7 characters, so "studio-abc" needs "abc" in studio_ids.
  if (starts_with(d.source, "project-") && !contains(project_ids, d.id)) return false;
  if (starts_with(d.source, "studio-") && !contains(studio_ids, std::string_view(d.source).substr(7))) return false;
  // A skill that requires no capabilities passes, since all_of is true for an empty range.
  return std::all_of(d.required_capabilities.begin(), d.required_capabilities.end(),
                     [&](const std::string& needed) { return contains(families, needed); });
}

}  // namespace

// The families come out in the fixed order of the checks below. An error from the draft lookup
// fails the whole call, and no partial list is returned.
Result<std::vector<std::string>> tool_families(const FamilyInputs& in) {
  std::vector<std::string> out;
  const auto& grant = in.permissions;
  if (in.capabilities.browser) out.emplace_back("browser");
  // helper_found is called last, only once capability, vision and desktop grant all hold. An unset
  // callback counts as no helper.
  if (in.capabilities.computer && in.supports_vision && grant.desktop && in.helper_found && in.helper_found()) {
    out.emplace_back("computer");
  }
  if (grant.workspace) out.emplace_back("files");
  if (grant.shell != protocol::ShellAccess::disabled) out.emplace_back("shell");
  if (grant.workspace && in.draft_for_root) {
    KOVRA_TRY(const bool draft, in.draft_for_root(*grant.workspace));
    if (draft) out.emplace_back("studio_draft");
  }
  return out;
}

// The first pass finds the winner of each name, the second copies the winners in the order of
// installed, so the result does not follow the map's name order. The map points into installed,
// which must not change between the passes.
std::vector<InstalledSkill> select_skills(const std::vector<InstalledSkill>& installed,
                                          const std::vector<std::string>& project_ids,
                                          const std::vector<std::string>& studio_ids,
                                          const std::vector<std::string>& families) {
  // The winner of each name: lowest class, then smallest id in byte order.
  std::map<std::string, const InstalledSkill*> best;
  for (const auto& entry : installed) {
    // Filtering comes before ranking, so a disabled project skill cannot hide an enabled builtin
    // one of the same name.
    if (!passes(entry, project_ids, studio_ids, families)) continue;
    // The first entry of a name creates a null slot, which the check below fills without comparing
    // ranks.
    auto& slot = best[entry.descriptor.name];
    const auto rank = [](const InstalledSkill* e) {
      return std::make_pair(precedence(e->descriptor.source), e->descriptor.id);
    };
    // Pairs compare class first, then id: (0, "z") beats (1, "a"), and (1, "a") beats (1, "b"). On
    // a full tie the earlier entry stays.
    if (slot == nullptr || rank(&entry) < rank(slot)) slot = &entry;
  }
  std::vector<InstalledSkill> out;
  for (const auto& entry : installed) {
    const auto it = best.find(entry.descriptor.name);
    // Comparing addresses, not names, keeps the losers out, so entry has to be a reference into
    // installed and not a copy.
    if (it != best.end() && it->second == &entry) out.push_back(entry);
  }
  return out;
}

// Disabled rows are returned as well with their flag; select_skills is where they drop out.
Result<std::vector<InstalledSkill>> installed_skills(store::Store::Locked& store, std::string_view scope) {
  KOVRA_TRY(auto rows, agent_skills::sqlite::registry_rows(store.connection(), scope));
  std::vector<InstalledSkill> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back({std::move(row.descriptor), std::move(row.hash), row.enabled});
  return out;
}

// Only the ids, in the order of selected, and the families go to the library; descriptors and
// hashes stay behind.
Result<void> bind_selected(store::Store::Locked& store, std::string_view scope, std::string_view run_id,
                           const std::vector<InstalledSkill>& selected, const std::vector<std::string>& families) {
  std::vector<std::string> ids;
  ids.reserve(selected.size());
  for (const auto& entry : selected) ids.push_back(entry.descriptor.id);
  return agent_skills::sqlite::bind_selected(store.connection(), scope, run_id, families, ids);
}

Result<std::vector<agent_skills::SkillDescriptor>> resume_candidates(store::Store::Locked& store,
                                                                     std::string_view previous) {
  return agent_skills::sqlite::resume_candidates(store.connection(), previous);
}

// No skill folders are written and no budget is asked yet: the run host carries the skills alone.
Result<void> resume_active(store::Store::Locked& store, std::string_view previous, std::string_view run_id) {
  return agent_skills::sqlite::resume_active(store.connection(), previous, run_id, {}, {});
}

// All candidates are checked before resume_active runs, so one cloud skill anywhere in the list
// refuses the carry-over before any skill is carried. Without candidates resume_active is still
// called.
Result<void> carry_over_skills(store::Store::Locked& store, std::string_view run_id, std::string_view previous) {
  KOVRA_TRY(const auto candidates, resume_candidates(store, previous));
  for (const auto& skill : candidates) {
    if (skill.source == "cloud") {
      return Error::coded(kCloudResumeUnavailable, "Cloud skills of the resumed run are not on this device.");
    }
  }
  // The previous run comes first here, the reverse of this function's own parameters. Both are
  // string views, so a swap would still compile.
  return resume_active(store, previous, run_id);
}

// Malformed input is skipped, not reported: studios of [{"install_id": "a"}, {"install_id": 5},
// "b"] gives just "a". A configuration that is not an object gives an empty list. Order and
// duplicates are kept.
std::vector<std::string> run_studios(const json::Value& configuration) {
  std::vector<std::string> out;
  const auto* object = configuration.if_object();
  const auto* studios = object != nullptr ? object->if_contains("studios") : nullptr;
  if (studios == nullptr || !studios->is_array()) return out;
  for (const auto& studio : studios->get_array()) {
    const auto* entry = studio.if_object();
    const auto* id = entry != nullptr ? entry->if_contains("install_id") : nullptr;
    if (id != nullptr && id->is_string()) out.emplace_back(id->get_string());
  }
  return out;
}

}  // namespace kovra::runtime::session
