#pragma once
// The grant of every tool a connected MCP server offers, added to a task grant being built.

#include <cstddef>

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::services {

inline constexpr std::size_t kMaxGrantedMcpTools = 1024;

// Appends the tool ids of the `connected` entries of `listing` (the MCP catalog's listing) that the
// grant does not hold yet, in listing order, up to 1024 names in all; existing names stay first.
void grant_mcp_tools(protocol::Permissions& permissions, const json::Value& listing);

}  // namespace kovra::runtime::services
