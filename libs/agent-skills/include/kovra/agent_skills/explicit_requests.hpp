#pragma once
// The skills a person asks for by name in a request: every line that starts with "/skill " names
// one skill of the catalog, by id or by name.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

inline constexpr std::string_view kExplicitNameUnavailable = "skill_explicit_name_unavailable_or_ambiguous";

// The ids the "/skill " lines of `text` name, each once, in the order of first mention. A name
// may be written as a JSON string. Fails with "skill_explicit_name_unavailable_or_ambiguous" when a
// name matches no descriptor or more than one.
Result<std::vector<std::string>> requested_ids(std::string_view text, std::span<const SkillDescriptor> catalog);

// True when some line of `text` starts with "/skill ".
bool names_skills(std::string_view text);

}  // namespace kovra::agent_skills
