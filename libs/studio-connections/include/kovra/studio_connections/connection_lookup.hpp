#pragma once
// Finding a connection a manifest declares by its key.

#include <optional>
#include <string_view>
#include <vector>

#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_connections {

// A copy of the first declaration, in declaration order, whose key is `key` exactly; the copy
// outlives the installed Studio's record it came from.
std::optional<studio_contract::ConnectionDecl> find_connection(
    const std::vector<studio_contract::ConnectionDecl>& declared, std::string_view key);

}  // namespace kovra::studio_connections
