#pragma once
// The rule of a skill's name.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

// Trimmed and NFKC-normalized: 1 to 64 characters, each alphabetic, numeric or "-", no leading,
// trailing or doubled "-", and already lower case. Refusal: "skill_invalid_name".
Result<std::string> normalized_name(std::string_view raw);

// The text in Unicode Normalization Form KC.
Result<std::string> nfkc(std::string_view text);

}  // namespace kovra::agent_skills
