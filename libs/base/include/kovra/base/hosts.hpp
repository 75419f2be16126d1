#pragma once
// Host texts as URLs and configurations write them: the IPv4 address a host spells, and the rule
// for hosts that stay on this machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::hosts {

// How an IPv4 address may be spelt.
enum class Ipv4Form {
  // Four decimal numbers of one to three digits, each at most 255 (a leading zero is a digit).
  dotted_decimal,
  // The URL Standard's: one to four numbers, each decimal, octal after "0" or hexadecimal after
  // "0x", all but the last at most 255 and the last filling the bytes left; one trailing dot.
  url,
};

// The address the host spells in that form; nothing when it spells none.
std::optional<std::uint32_t> read_ipv4(std::string_view host, Ipv4Form form);

// The address in dotted decimal.
std::string dotted_ipv4(std::uint32_t address);

constexpr bool is_loopback_ipv4(std::uint32_t address) { return address >> 24 == 127; }

// "localhost", ::1 with or without brackets, or an address of 127.0.0.0/8 in dotted decimal. The
// host is judged as written: other spellings of the same addresses (LOCALHOST, 127.1, [0::1]) are
// not recognised, so a check that lets plain text through only to this machine is never widened
// by a reading the request's own client might not share.
bool is_loopback_host(std::string_view host);

}  // namespace kovra::hosts
