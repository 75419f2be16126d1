#pragma once
// Reading the loosely typed members of a call's arguments.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::tools_files::arguments {

// The member when it is a JSON number holding a non-negative integer.
std::optional<std::uint64_t> non_negative(const json::Value& arguments, std::string_view name);

bool has(const json::Value& arguments, std::string_view name);

// The member when it is a string.
const json::String* string(const json::Value& arguments, std::string_view name);

}  // namespace kovra::tools_files::arguments
