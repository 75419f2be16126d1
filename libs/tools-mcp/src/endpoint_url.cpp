// WHATWG URL parsing, cut down to what an endpoint check reads.

#include "endpoint_url.hpp"

#include "kovra/tools_common/web_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>

namespace kovra::tools_mcp {
namespace {

namespace web = tools_common::web;

Error url_error(std::string_view text) { return Error("url", std::string(text)); }

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

std::string strip_input(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (char c : text.substr(begin, end - begin)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return url_error("empty host");
  if (input.front() == '[') {
    if (input.back() != ']') return url_error("invalid IPv6 address");
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return url_error("invalid IPv6 address");
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(AF_INET6, &address, text.data(), text.size());
    return "[" + std::string(text.data()) + "]";
  }
  std::string host = percent_decode(input);
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return url_error("invalid international domain name");
    if (u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return url_error("invalid domain character");
    }
    c = static_cast<char>(std::tolower(u));
  }
  if (!web::ends_in_number(host)) return host;
  auto address = web::ipv4_host(host);
  if (!address) return url_error(address.error().message);
  return address;
}

}  // namespace

Result<EndpointUrl> parse_endpoint_url(std::string_view text) {
  const std::string input = strip_input(text);
  EndpointUrl out;
  std::size_t i = 0;
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input[0]))) {
    return url_error("relative URL without a base");
  }
  while (i < input.size() && (std::isalnum(static_cast<unsigned char>(input[i])) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    ++i;
  }
  if (i == input.size() || input[i] != ':') return url_error("relative URL without a base");
  for (char c : std::string_view(input).substr(0, i)) out.scheme.push_back(static_cast<char>(std::tolower(c)));
  std::string_view rest = std::string_view(input).substr(i + 1);
  if (!special(out.scheme)) {
    // Only the presence of a query or fragment matters for other schemes.
    out.query = rest.find('?') != std::string_view::npos;
    out.fragment = rest.find('#') != std::string_view::npos;
    return out;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (at == 0 && authority.size() == 1) return url_error("empty host");
    out.credentials = at > 0 && authority.substr(0, at) != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::move(host).error();
  out.host = std::move(*host);
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return url_error("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return url_error("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  const std::size_t query_at = rest.find('?');
  const std::size_t fragment_at = rest.find('#');
  out.fragment = fragment_at != std::string_view::npos;
  out.query = query_at != std::string_view::npos && (!out.fragment || query_at < fragment_at);
  out.path = std::string(rest.substr(0, std::min(query_at, fragment_at)));
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace kovra::tools_mcp
