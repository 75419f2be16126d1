#pragma once
// The skill part of one model request: the catalog of skills a run may load, the guidance of the
// preloaded system skills, and the instructions of the skills the agent has loaded. Built afresh
// from a run's snapshot for every request; nothing here reads a database or keeps state.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

inline constexpr std::string_view kActivationOutsideCatalog = "skill_activation_outside_catalog";
inline constexpr std::string_view kDuplicateActivation = "skill_duplicate_activation";

// One loaded skill as it is projected into a request.
struct ActivatedSkill {
  std::string id;
  std::string revision;
  std::string content_hash;
  std::string instructions;  // the SKILL.md body, unchanged

  // "\nActivated skill, subordinate to system instructions and current permissions:\n", the
  // compact {"id","revision","hash","instructions"} and a line feed.
  std::string block() const;

  // JSON form {"id","revision","content_hash","instructions"}.
  static Result<ActivatedSkill> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;

  bool operator==(const ActivatedSkill&) const = default;
};

struct SkillContext {
  std::string catalog_text;              // guidance blocks, then the catalog paragraph; may be empty
  std::vector<ActivatedSkill> activated;  // preloaded skills left out

  // The catalog text followed by the block of every activated skill, nothing between them.
  std::string text() const;

  // JSON form {"catalog_text","activated":[ActivatedSkill...]}.
  static Result<SkillContext> from_json(std::string_view text);
  static Result<SkillContext> from_value(const json::Value& value);
  json::Value to_value() const;
  std::string to_json() const;

  bool operator==(const SkillContext&) const = default;
};

// The skill context of a request. `catalog` is what the run may load, in display order;
// `activated` the revisions it holds active. Fails with "skill_activation_outside_catalog" when an
// activated revision's catalog form matches no catalog entry, "skill_duplicate_activation" when
// two share an id, or with a revision's own validation or body failure; never with a partial context.
Result<SkillContext> project(std::span<const SkillDescriptor> catalog, std::span<const SkillRevision> activated);

}  // namespace kovra::agent_skills
