#pragma once
// Fingerprints that recognise the same JSON data whatever its member order, white space or number
// spelling: SHA-256 of the RFC 8785 canonical form, as 64 lowercase hex digits.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types::fingerprint {

// The name callers store next to a fingerprint.
inline constexpr std::string_view kScheme = "jcs-sha256-v1";

// Fails with "invalid float value" when the value holds a non-finite number.
kovra::Result<std::string> digest(const json::Value& value);

}  // namespace kovra::agent_types::fingerprint
