#pragma once
// The tool ids of one Studio core's server, taken from the MCP catalog's listing.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::studios {

// The text `id` of each tool of every entry whose `id` is a text equal, byte for byte, to
// `server_id` ("studio-" and the install id), in listing order; tools that are not objects or have
// no text `id` are skipped. A listing that is not an array gives nothing.
std::vector<std::string> core_tool_ids(const json::Value& listing, std::string_view server_id);

}  // namespace kovra::runtime::studios
