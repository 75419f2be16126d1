#pragma once
// The tool ids of the MCP connections that `mcp.choose` names, taken from the MCP catalog's
// listing (a list of server entries, each with its `id` and its `tools`).

#include <span>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::mcp {

// In the listing's order, then each entry's `tools` order: the `id` of every tool of an entry
// whose `id` is a text equal, byte for byte, to a chosen id, copied as it stands (null for a tool
// that is not an object or has no `id`). A listing that is not an array, or no chosen id, gives
// nothing; an entry is taken at most once.
std::vector<json::Value> chosen_tool_ids(const json::Value& listing, std::span<const std::string> chosen);

}  // namespace kovra::runtime::mcp
