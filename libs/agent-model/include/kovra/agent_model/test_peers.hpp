#pragma once
// The test build's road to outside services of our own on loopback. Clients that call fixed
// outside hosts (GitHub, a Studio's connections) take from here where a host name is reached
// instead and which CA signs the test servers; the URLs, the host checks and the certificates'
// names stay those of the real hosts. Product builds have no such road: the mapping is empty.

#include <string>
#include <string_view>
#include <vector>

namespace kovra::agent_model::http {

struct TestPeers {
  // CURLOPT_CONNECT_TO entries "host:port:address:port".
  std::vector<std::string> connect_to;
  // The test CA (CURLOPT_CAINFO); empty for the system's trust store.
  std::string ca_file;

  // Whether requests to `host` on `port` are sent elsewhere by an entry.
  bool maps(std::string_view host, unsigned port) const;
};

// Test builds (KOVRA_TEST_PEERS) read KOVRA_TEST_CONNECT_TO (entries comma separated) and
// KOVRA_TEST_CA_FILE; product builds give nothing.
TestPeers test_peers();

}  // namespace kovra::agent_model::http
