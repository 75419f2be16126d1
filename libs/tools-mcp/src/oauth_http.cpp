// The guarded OAuth HTTP client on the model layer's libcurl transfers.

#include "oauth_http.hpp"

#include <netdb.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/base/address_class.hpp"

namespace kovra::tools_mcp::oauth {

using hosts::AddressClass;
using hosts::address_text;
using hosts::classify;
using hosts::comparable_name;
using hosts::literal_class;

namespace {

// Compared with the number of requests sent in one fetch call, the first one included.
constexpr int kMaxRedirects = 10;

// Public addresses pass and forbidden ones never do; loopback and private ones depend on the
// policy's flags. The return after the switch refuses a value outside the listed cases.
bool permitted(const AddressPolicy& policy, AddressClass kind) {
  switch (kind) {
    case AddressClass::public_: return true;
    case AddressClass::loopback: return policy.loopback;
    case AddressClass::private_: return policy.private_;
    case AddressClass::forbidden: return false;
  }
  return false;
}

// Strips the brackets of an IPv6 literal so that "[::1]" and "::1" compare equal. A leading "[" is
// taken to mean that the last character is the matching bracket.
std::string bare(std::string host) {
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// The request's one address as curl's pin "host:port:address", checked against the policy.
Result<std::string> pin(const AddressPolicy& policy, const boost::urls::url_view& url) {
  const std::string host(url.encoded_host_address());
  // The port is spelled out even when the URL omits it, because both the lookup and the pin text
  // need one: 443 for https, 80 otherwise.
  const std::string port = url.has_port() ? std::string(url.port())
                                          : (url.scheme() == "https" ? "443" : "80");
  if (auto kind = literal_class(host)) {
    // The policy's own endpoint address is let through even where the loopback or private flag
    // would refuse it. The forbidden class is tested first in the condition below, so this
    // exception cannot lift it.
    const bool own = policy.endpoint_address && bare(*policy.endpoint_address) == bare(host);
    if (*kind == AddressClass::forbidden || (!own && !permitted(policy, *kind))) {
      return oauth_error("OAuth request to `" + std::string(url.buffer()) +
                         "` rejected: address not allowed for this resource");
    }
    return std::string();  // a literal needs no resolution
  }
  const std::string name = comparable_name(host);
  addrinfo hints{};
  // The family stays unspecified, so both IPv4 and IPv6 results may come back. Fixing the socket
  // type avoids repeated entries for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return oauth_error("could not resolve `" + name + "`");
  }
  std::optional<std::string> chosen;
  // Takes the first permitted address in the resolver's order. If the first result is refused and
  // the second is public, the second is pinned and the request goes ahead. The text is copied into
  // chosen, so the list can be freed before the result is checked.
  for (auto* at = found; at != nullptr && !chosen; at = at->ai_next) {
    if (permitted(policy, classify(at->ai_addr))) chosen = address_text(at->ai_addr);
  }
  ::freeaddrinfo(found);
  if (!chosen) return oauth_error("no address of `" + name + "` is allowed for OAuth requests from this resource");
  // Naming the checked address ties the connection to it; a second lookup by curl could return a
  // different one. The host is given as the URL writes it, not in the comparable form used for the
  // lookup.
  return host + ":" + port + ":" + *chosen;
}

// Sends one request without following redirects itself; fetch does that, so each hop comes back
// through here and is pinned anew.
async::Task<Result<HttpAnswer>> fetch_once(const AddressPolicy& policy, const HttpCall& call) {
  auto parsed = boost::urls::parse_absolute_uri(call.url);
  if (!parsed) co_return oauth_error("OAuth request URL is not valid");
  KOVRA_CO_TRY(std::string pinned, pin(policy, *parsed));
  agent_model::http::Request request;
  request.method = call.method;
  request.url = call.url;
  request.headers = call.headers;
  request.body = call.body;
  request.header_timeout = kRequestTimeout;
  request.idle_timeout = kRequestTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = kMaxBodyBytes;
  request.pinned_address = std::move(pinned);
  async::CancellationToken token;
  auto opening = agent_model::http::open(std::move(request), token);
  KOVRA_CO_TRY(auto response, co_await std::move(opening));
  HttpAnswer answer;
  answer.status = response.status();
  answer.headers = response.headers();
  while (true) {
    auto reading = response.next(token);
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      // The size limit is reported as an OAuth error that names the limit. Other read failures are
      // passed on unchanged, and the part of the body read so far is dropped.
      const auto failure = agent_model::http::as_http_failure(chunk.error());
      if (failure && failure->kind == "body_too_large") {
        co_return oauth_error("OAuth HTTP response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
      }
      co_return std::move(chunk).error();
    }
    // There are two layers: the outer result tells of failure, and an empty inner value marks the
    // end of the body.
    if (!*chunk) break;
    answer.body.append(**chunk);
  }
  co_return answer;
}

// Accepts tab and the bytes 0x21 to 0x7e. A space (0x20) fails, and so does a UTF-8 "é", whose
// first byte 0xc3 is above the range. Empty text passes.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x21 || u > 0x7e)) return false;
  }
  return true;
}

// The location resolved against the current URL; nothing when it does not read as a URL.
std::optional<boost::urls::url> target_of(const std::string& current, std::string_view location) {
  auto base = boost::urls::parse_absolute_uri(current);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *reference, out)) return std::nullopt;
  return out;
}

std::string origin_of(const boost::urls::url_view& url) {
  const std::string port = url.has_port() ? std::string(url.port()) : (url.scheme() == "https" ? "443" : "80");
  return std::string(url.scheme()) + "://" + comparable_name(url.encoded_host_address()) + ":" + port;
}

}  // namespace

// The comparison is exact, so the case of the name matters; callers here pass lowercase names.
// With repeated headers the first one wins.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// The shared code "mcp_oauth" marks the errors that the OAuth code raises itself.
Error oauth_error(std::string text) { return Error::coded("mcp_oauth", std::move(text)); }

// A member of another type is treated like a missing one, so callers need only one check.
std::optional<std::string> text_member(const json::Object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}


// Repeats fetch_once until an answer is not a redirect to follow. The call is taken by value
// because the loop rewrites its URL, method and body between hops.
async::Task<Result<HttpAnswer>> fetch(const AddressPolicy& policy, HttpCall call, Redirects redirects) {
  for (int request = 1;; ++request) {
    auto fetching = fetch_once(policy, call);
    KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(fetching));
    if (redirects == Redirects::discovery) {
      const int s = answer.status;
      // These statuses say that the server could not answer now, not that the document is absent.
      // Ending with an error keeps discovery from moving on to another candidate or the default
      // paths after, say, a 503.
      if (s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599)) {
        co_return oauth_error("unexpected HTTP status " + std::to_string(s));
      }
    }
    const auto location = answer.header("location");
    // A 3xx without a location, such as a 304, is handed back as an ordinary answer.
    if (redirects == Redirects::none || answer.status < 300 || answer.status > 399 || !location) co_return answer;
    if (request >= kMaxRedirects) {
      co_return oauth_error("OAuth request exceeded " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!visible_ascii(*location)) co_return oauth_error("OAuth redirect location is not valid");
    auto target = target_of(call.url, *location);
    if (!target) co_return oauth_error("OAuth redirect location is not valid");
    if (redirects == Redirects::discovery) {
      const auto current = boost::urls::parse_absolute_uri(call.url);
      const bool web = target->scheme() == "http" || target->scheme() == "https";
      // The comparison is with the hop just made. Since each hop must match the one before, the
      // whole chain stays on the origin of the first URL.
      if (!web || !current || origin_of(*current) != origin_of(*target)) {
        co_return oauth_error("OAuth discovery redirect to non-same-origin URL rejected: " +
                              std::string(target->buffer()));
      }
    }
    // The next round parses and pins this URL again, so a redirect target meets the same address
    // policy as the first request.
    call.url = std::string(target->buffer());
    // A 303 (and, as browsers do, a 301 or 302 after a POST) continues as a GET.
    if (answer.status == 303 || ((answer.status == 301 || answer.status == 302) && call.method == "POST")) {
      // Other redirects keep method and body, so a POST answered with 307 is sent again in full.
      call.method = "GET";
      call.body.clear();
    }
  }
}

// Joins fields in the order given, keeping duplicates and empty values: {"a","1"} and {"b",""}
// give "a=1&b=".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(c);
      } else {
        out.push_back('%');
        // The high four bits come first, then the low four: ":" is 0x3a, which gives "%3A". A
        // space becomes "%20", not "+", and text beyond ASCII is escaped byte by byte.
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    escape(name, out);
    out.push_back('=');
    escape(value, out);
  }
  return out;
}

}  // namespace kovra::tools_mcp::oauth
