#pragma once
// The check that a child agent's stored permissions stay within its parent run's.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::store::agent_links {

inline constexpr std::string_view kGrantWider = "agent_grant_wider";

// Refuses with "agent_grant_wider" a child's permissions that allow anything the parent's do not;
// permissions that do not read are refused with the reader's error.
Result<void> grant_within(const json::Value& child, const json::Value& parent);

}  // namespace kovra::runtime::store::agent_links
