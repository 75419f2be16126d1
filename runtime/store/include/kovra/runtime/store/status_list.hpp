#pragma once
// The SQL list of a set of statuses, spelled at compile time from the set and the status texts,
// so a query's `status IN …` can only name statuses the enum has, in the set's own order.

#include <array>
#include <cstddef>
#include <string_view>

namespace kovra::runtime::store {
namespace detail {

template <typename Status, std::size_t N>
constexpr std::size_t status_list_size(const std::array<Status, N>& set, std::string_view (*text)(Status)) {
  std::size_t size = 2;  // the parentheses
  for (std::size_t i = 0; i < N; ++i) size += text(set[i]).size() + 2 + (i > 0 ? 1 : 0);
  return size;
}

template <const auto& Set, auto Text>
inline constexpr auto kStatusListChars = [] {
  std::array<char, status_list_size(Set, Text)> out{};
  std::size_t at = 0;
  out[at++] = '(';
  for (std::size_t i = 0; i < Set.size(); ++i) {
    if (i > 0) out[at++] = ',';
    out[at++] = '\'';
    for (const char c : Text(Set[i])) out[at++] = c;
    out[at++] = '\'';
  }
  out[at++] = ')';
  return out;
}();

}  // namespace detail

// Whether the status is one of the set.
template <typename Status, std::size_t N>
constexpr bool status_in(const std::array<Status, N>& set, Status status) {
  for (const auto member : set) {
    if (member == status) return true;
  }
  return false;
}

// "('a','b',…)" for the statuses of `Set` as `Text` spells them.
template <const auto& Set, auto Text>
inline constexpr std::string_view kStatusList{detail::kStatusListChars<Set, Text>.data(),
                                              detail::kStatusListChars<Set, Text>.size()};

}  // namespace kovra::runtime::store
