#pragma once
// The strict UTF-8 test that entry names and text resources must pass.

#include <string_view>

namespace kovra::agent_skills {

bool valid_utf8(std::string_view bytes);

}  // namespace kovra::agent_skills
