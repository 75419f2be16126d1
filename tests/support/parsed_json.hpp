#pragma once
// A JSON text a test writes out by hand, parsed; a text that does not parse fails the test loudly.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::testing {

inline json::Value parsed(std::string_view text) { return json::parse(text).value(); }

}  // namespace kovra::testing
