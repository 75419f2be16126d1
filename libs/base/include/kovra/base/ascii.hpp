#pragma once
// ASCII rules for texts that are compared byte by byte: header names, URL schemes and hosts, ids,
// key and role names. Only the letters A to Z change case; every other byte, UTF-8 included, stays
// as it is. Case mapping by the Unicode rules is unicode::to_lower. Also the value of a hexadecimal
// digit.

#include <string>
#include <string_view>

namespace kovra::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_lower(std::string_view text);

// Equal once both are lower-cased.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// True when the text holds nothing but spaces, tabs, carriage returns and line feeds (the Unicode
// rule, which also counts the no-break and ideographic spaces, is unicode::is_blank).
bool is_blank(std::string_view text);

}  // namespace kovra::ascii
