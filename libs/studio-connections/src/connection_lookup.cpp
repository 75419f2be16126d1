// Connection lookup by key.

#include "kovra/studio_connections/connection_lookup.hpp"

namespace kovra::studio_connections {

// Compares keys in declaration order and returns a pointer into `declared` itself, so the result
// is usable only while that vector lives unchanged.
const studio_contract::ConnectionDecl* find_connection(const std::vector<studio_contract::ConnectionDecl>& declared,
                                                       std::string_view key) {
  for (const auto& connection : declared) {
    if (connection.key() == key) return &connection;
  }
  return nullptr;
}

}  // namespace kovra::studio_connections
