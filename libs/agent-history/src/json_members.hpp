#pragma once
// Members of a tool call's arguments read as the history tools take them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::agent_history {

// A signed 64-bit integer member; none for a missing member or any other kind of value.
inline std::optional<std::int64_t> signed_member(const json::Object& args, std::string_view name) {
  const auto* value = args.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return std::nullopt;
}

}  // namespace kovra::agent_history
