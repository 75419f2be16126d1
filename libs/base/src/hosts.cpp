// Reading IPv4 spellings, and the loopback-host rule.

#include "kovra/base/hosts.hpp"

#include <array>

#include "kovra/base/ascii.hpp"

namespace kovra::hosts {
namespace {

// Digits of `base`, their value held below 2^40 (far past any valid address) so it cannot wrap.
std::optional<std::uint64_t> number_in(std::string_view digits, int base) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = ascii::hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    if (value > (std::uint64_t{1} << 40)) return std::uint64_t{1} << 40;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::uint64_t> url_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) return number_in(part.substr(2), 16);
  if (part.size() >= 2 && part[0] == '0') return number_in(part.substr(1), 8);
  return number_in(part, 10);
}

std::optional<std::uint64_t> decimal_number(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  return number_in(part, 10);
}

}  // namespace

std::optional<std::uint32_t> read_ipv4(std::string_view host, Ipv4Form form) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  const bool url = form == Ipv4Form::url;
  if (url && host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == numbers.size()) return std::nullopt;
    const auto number = url ? url_number(part) : decimal_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!url && count != numbers.size()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= std::uint64_t{1} << (8 * (5 - count))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  const auto address = read_ipv4(host, Ipv4Form::dotted_decimal);
  return address && is_loopback_ipv4(*address);
}

}  // namespace kovra::hosts
