#pragma once
// The argument schemas of the built-in tools whose arguments this library defines: the seven
// files tools, the four process tools and `request_user`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::tools::schemas {

struct Arguments {
  json::Object properties;
  std::vector<std::string> required;
};

// The property map and required names of a built-in tool; nothing for any other name.
std::optional<Arguments> for_tool(std::string_view name);

}  // namespace kovra::tools::schemas
