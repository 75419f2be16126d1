#pragma once
// Which kind of network an IP address leads into: this machine, a private network, the public
// internet, or somewhere no request of ours may go (unspecified, link-local and cloud metadata,
// multicast, benchmarking and documentation ranges). An IPv6 address that carries an IPv4 address
// is judged by the address it carries.

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace kovra::hosts {

enum class AddressClass { public_, private_, loopback, forbidden };

AddressClass classify(const sockaddr* address);

// The class of an IP literal ("127.0.0.1", "::1", "[::1]"); nothing for a host name.
std::optional<AddressClass> literal_class(std::string_view host);

// The address as text, IPv6 inside brackets.
std::string address_text(const sockaddr* address);

// A host name as names are compared: lower case, without trailing dots.
std::string comparable_name(std::string_view host);

}  // namespace kovra::hosts
