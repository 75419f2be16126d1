#pragma once
// Which deferred tools a tool search has loaded.

#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::agent_types::tool_loading {

// The "name" texts of the objects in `data.loaded` (or, failing that, the top-level `loaded`) of a
// tool search result, in order, duplicates kept; empty when there is no such list.
std::vector<std::string> loaded(const json::Value& value);

}  // namespace kovra::agent_types::tool_loading
