#pragma once
// The UTF-8 check of package texts.

#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

// Fails with the code "utf8" and a message naming the first ill-formed byte.
Result<void> check_utf8(std::string_view text);

}  // namespace kovra::agent_skills
