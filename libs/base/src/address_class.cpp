// Address classes for the checks of outgoing requests: the MCP client, its OAuth requests and a
// Studio connection's outside requests judge addresses by this one table.

#include "kovra/base/address_class.hpp"

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "kovra/base/ascii.hpp"

namespace kovra::hosts {
namespace {

AddressClass classify_v4(const std::uint8_t* b) {
  if (b[0] == 0 || b[0] >= 224) return AddressClass::forbidden;  // unspecified, multicast, reserved, broadcast
  if (b[0] == 169 && b[1] == 254) return AddressClass::forbidden;  // link-local, metadata services
  if (b[0] == 198 && (b[1] & 0xfe) == 18) return AddressClass::forbidden;  // benchmarking
  if (b[0] == 127) return AddressClass::loopback;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
      (b[0] == 100 && (b[1] & 0xc0) == 64)) {
    return AddressClass::private_;
  }
  return AddressClass::public_;
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

AddressClass classify_v6(const std::uint8_t* b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return classify_v4(b + 12);
  if (all_zero(b, 15) && b[15] == 1) return AddressClass::loopback;
  if (all_zero(b, 16)) return AddressClass::forbidden;
  if (all_zero(b, 12)) return classify_v4(b + 12);  // IPv4-compatible
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(b + 2);  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::private_;  // unique local
  // Only global unicast (2000::/3) leads to the internet; documentation is 2001:db8::/32.
  if ((b[0] & 0xe0) != 0x20) return AddressClass::forbidden;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressClass::forbidden;
  return AddressClass::public_;
}

}  // namespace

AddressClass classify(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return classify_v4(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    return classify_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
  }
  return AddressClass::forbidden;
}

std::optional<AddressClass> literal_class(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in four{};
  if (::inet_pton(AF_INET, text.c_str(), &four.sin_addr) == 1) {
    four.sin_family = AF_INET;
    return classify(reinterpret_cast<const sockaddr*>(&four));
  }
  sockaddr_in6 six{};
  if (::inet_pton(AF_INET6, text.c_str(), &six.sin6_addr) == 1) {
    six.sin6_family = AF_INET6;
    return classify(reinterpret_cast<const sockaddr*>(&six));
  }
  return std::nullopt;
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]";
}

std::string comparable_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::to_lower(host);
}

}  // namespace kovra::hosts
