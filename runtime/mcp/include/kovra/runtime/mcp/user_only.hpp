#pragma once
// The one rule that keeps a Studio action meant for the person's own page away from the agent: the
// action's server is a Studio core ("studio-" and the install id) and its `_meta` names the caller
// "user". The run's offered tools, the approval gate, the grantable tool ids and the Studio page's
// tool list all ask it here.

#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::mcp {

// `meta` is the tool's `_meta` value; only the exact text "user" counts (not "User", not a list).
bool is_user_only(std::string_view server_id, const json::Value& meta);

// The install id of a Studio core's server id ("studio-" and the id), or none for other servers.
std::optional<std::string_view> studio_install_of(std::string_view server_id);

}  // namespace kovra::runtime::mcp
