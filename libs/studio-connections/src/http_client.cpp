// The Studio HTTP client: its fixed settings and the resolver step in front of every request.

#include "kovra/studio_connections/http_client.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <cstring>

#include <netdb.h>

#include "kovra/agent_model/test_peers.hpp"
#include "kovra/base/address_class.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/studio_connections/error_text.hpp"

namespace kovra::studio_connections {
namespace {

// Prepares outgoing https requests and decides which addresses they may reach. start_request
// judges a literal IP host by its class; for a name it calls the client's resolver and lets
// pin_addresses check the result, unless a test peer covers the host or an environment proxy will
// carry the request. The HttpClient from new_http_client supplies the user agent, timeouts, test
// peers and CA file that are copied into each request.
constexpr unsigned kHttpsPort = 443;

// The lower-case name wins, and a variable that is set but empty counts as unset.
std::string env_text(const char* lower, const char* upper) {
  if (const char* value = std::getenv(lower); value != nullptr && *value != '\0') return value;
  if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  return {};
}

// Whether `host` is excluded from the proxy by a no_proxy entry, as curl reads them: "*", or the
// host itself or a domain it lies in (a leading dot allowed).
bool excluded_from_proxy(std::string_view host) {
  std::string_view list;
  const std::string text = env_text("no_proxy", "NO_PROXY");
  // The view points into text, so text must live as long as the loop runs.
  list = text;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Entries are lower-cased but host is not, so the caller must pass it in lower case, as
    // start_request does.
    std::string entry = ascii::to_lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The dot before the suffix is required: for the entry "example.com", "api.example.com"
    // matches (index 15 - 11 - 1 = 3 is the dot), while "badexample.com" does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// Whether curl sends a request for this https host through a proxy from the environment.
bool through_proxy(std::string_view host) {
  if (env_text("https_proxy", "HTTPS_PROXY").empty() && env_text("all_proxy", "ALL_PROXY").empty()) return false;
  return !excluded_from_proxy(host);
}

bool is_public(const sockaddr_storage& address) {
  return hosts::classify(reinterpret_cast<const sockaddr*>(&address)) == hosts::AddressClass::public_;
}

}  // namespace

Result<std::vector<sockaddr_storage>> resolve_host(const std::string& host) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || found == nullptr) {
    return detailed_failure(kUnreachable, "the host name could not be resolved");
  }
  std::vector<sockaddr_storage> out;
  for (auto* at = found; at != nullptr; at = at->ai_next) {
    // An entry too large for the storage is skipped, so the result can be empty; pin_addresses
    // turns that into a failure.
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage one{};
    std::memcpy(&one, at->ai_addr, at->ai_addrlen);
    out.push_back(one);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<std::shared_ptr<const HttpClient>> new_http_client(std::string_view version) {
  auto client = std::make_shared<HttpClient>();
  client->user_agent = std::string(kUserAgentProduct) + "/" + std::string(version);
  auto peers = http::test_peers();
  client->connect_to = std::move(peers.connect_to);
  client->ca_file = std::move(peers.ca_file);
  return std::shared_ptr<const HttpClient>(std::move(client));
}

// Builds "host:port:first,second", the form curl takes for a fixed name resolution.
Result<std::string> pin_addresses(std::string_view host, unsigned port,
                                  const std::vector<sockaddr_storage>& addresses) {
  if (addresses.empty()) return detailed_failure(kUnreachable, "the host name could not be resolved");
  std::string pin = std::string(host) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // One address that is not public refuses the whole list, so a name with mixed results is not
    // used in part.
    if (!is_public(addresses[i])) return detailed_failure(kUnreachable, kPrivateAddress);
    if (i > 0) pin += ',';
    pin += hosts::address_text(reinterpret_cast<const sockaddr*>(&addresses[i]));
  }
  return pin;
}

Result<http::Request> start_request(const HttpClient& client, std::string method, std::string url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error::coded("studio_connection_url_invalid");
  if (parsed->scheme_id() != boost::urls::scheme::https) return Error::coded("studio_connection_https_only");
  const unsigned port = parsed->has_port() ? parsed->port_number() : kHttpsPort;
  // encoded_host_address leaves out the brackets of an IPv6 literal, so literal_class gets the
  // bare address.
  const std::string host = ascii::to_lower(std::string(parsed->encoded_host_address()));
  if (host.empty()) return Error::coded("studio_connection_url_invalid");

  http::Request request;
  if (auto literal = hosts::literal_class(host)) {
    if (*literal != hosts::AddressClass::public_) return detailed_failure(kUnreachable, kPrivateAddress);
  } else {
    const http::TestPeers peers{client.connect_to, client.ca_file};
    // Behind a proxy it is the proxy that looks up the name, so a local lookup would say nothing
    // about the address reached. In both skipped cases pinned_address stays unset.
    if (!peers.maps(host, port) && !through_proxy(host)) {
      KOVRA_TRY(auto addresses, client.resolve(host));
      // The addresses that were checked travel with the request; a second lookup at connect time
      // could give different ones.
      KOVRA_TRY(request.pinned_address, pin_addresses(host, port, addresses));
    }
  }
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", client.user_agent});
  // All three timeouts share one value, so the total also bounds the header wait and the idle
  // time.
  request.header_timeout = client.timeout;
  request.idle_timeout = client.timeout;
  request.total_timeout = client.timeout;
  // The same limit that perform_fetch counts against while it gathers the body.
  request.max_body_bytes = kResponseLimit;
  request.connect_to = client.connect_to;
  request.ca_file = client.ca_file;
  return request;
}

async::Task<Result<http::Response>> open(http::Request request, async::CancellationToken cancel) {
  return http::open(std::move(request), std::move(cancel));
}

}  // namespace kovra::studio_connections
