#pragma once
// The secret scrubber for free texts (error messages, command lines) that are about to be logged.

#include <string>
#include <string_view>

namespace kovra::runtime::logging {

// Replaces what looks like a secret with "[redacted]": the value of a `name=value` or `name:value`
// piece whose name ends like a secret's name, the word after "Basic" or "Bearer", tokens with the
// prefixes well-known credentials carry, and long mixed letter-and-digit runs. Pieces are split at
// single spaces, which survive as they were.
std::string redact(std::string_view text);

}  // namespace kovra::runtime::logging
