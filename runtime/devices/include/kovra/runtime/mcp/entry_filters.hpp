#pragma once
// Selection of listed records by the ids a request names: which catalog entries belong to the
// connections the app chose.

#include <span>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::mcp {

// Whether `entry` is an object whose `id` is a text equal, byte for byte, to one of `ids`. An id
// of another type never matches, not even a number whose digits are listed.
bool entry_id_in(std::span<const std::string> ids, const json::Value& entry);

}  // namespace kovra::runtime::mcp
