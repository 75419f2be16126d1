#pragma once
// A connection's secret as the desktop app's vault keeps it: its vault name and the check of an
// API key before it is stored.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_connections {

inline constexpr std::size_t kMaxSecretBytes = 4096;

// "<install id>/<key>".
std::string secret_name(std::string_view install_id, std::string_view key);

// Not empty once trimmed of white space, at most 4096 bytes, no control character (C0, DEL, C1);
// "studio_connection_secret_invalid" otherwise.
Result<void> check_secret(std::string_view secret);

}  // namespace kovra::studio_connections
