#pragma once
// The request planner's steps that need no journal: the budget left for recent history, the run's
// skill context as the journal hands it over, and the last rewrites of a request's images (the
// transport limit, and placeholders for a model that cannot see).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/skill_placement.hpp"
#include "kovra/agent_skills/context.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::planner {

// The budget of recent history once the pinned costs are paid; fails when nothing is left.
Result<std::uint64_t> recent_budget(std::uint64_t input_budget, std::uint64_t fixed_tokens);

// A run's skill context: the catalog and guidance text, and its activated skills.
struct SkillContext {
  std::string catalog_text;
  std::vector<ActivatedSkill> activated;

  // The catalog text followed by the block of every activated skill.
  std::string text() const;
};

// The records as the journal hands them over.
SkillContext skill_context(const agent_skills::SkillContext& context);
ActivatedSkill activated_skill(const agent_skills::ActivatedSkill& skill);

// Turns leading inline images into references, ten at a time, until the compact list is below
// `limit` bytes; the last image always stays.
void limit_transport(std::vector<agent_types::context::Message>& messages, std::uint64_t limit);

// For a model without vision: every inline image becomes the retained-image text.
void retain_images_as_text(std::vector<agent_types::context::Message>& messages);

}  // namespace kovra::agent_core::planner
