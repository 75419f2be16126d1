#pragma once
// The "code: sentence" text a core gets for a failed outside request, in the person's language.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_connections {

// The error's message split at its first ": " into code and detail; the sentence of the code
// names the connection (`name`) and carries the detail where it has a place for one.
std::string error_text(const Error& error, bool english, std::string_view name);

}  // namespace kovra::studio_connections
