// Where the test build sends requests for outside hosts.

#include "kovra/agent_model/test_peers.hpp"

#include <cstdlib>

#include "kovra/base/ascii.hpp"

namespace kovra::agent_model::http {
namespace {

[[maybe_unused]] std::vector<std::string> mapping_entries(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool TestPeers::maps(std::string_view host, unsigned port) const {
  const std::string prefix = ascii::to_lower(host) + ":" + std::to_string(port) + ":";
  for (const auto& entry : connect_to) {
    if (ascii::to_lower(entry).rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TestPeers test_peers() {
  TestPeers peers;
#ifdef KOVRA_TEST_PEERS
  if (const char* mapping = std::getenv("KOVRA_TEST_CONNECT_TO")) peers.connect_to = mapping_entries(mapping);
  if (const char* ca = std::getenv("KOVRA_TEST_CA_FILE")) peers.ca_file = ca;
#endif
  return peers;
}

}  // namespace kovra::agent_model::http
