#pragma once
// Finding a connection a manifest declares by its key.

#include <string_view>
#include <vector>

#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_connections {

// The first declaration, in declaration order, whose key is `key` exactly; null when none is.
const studio_contract::ConnectionDecl* find_connection(
    const std::vector<studio_contract::ConnectionDecl>& declared, std::string_view key);

}  // namespace kovra::studio_connections
