#pragma once
// Where a record reader failed and what it says. Every text quoted from the input is cut, at a
// character boundary, to a bounded length, so an error stays small and valid UTF-8 whatever the
// input holds.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/json_node.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

// Longest quote of the input, in bytes, that an error text carries.
inline constexpr std::size_t kMaxQuoteBytes = 64;

// Where a member sits in the document, for error messages ("$.parts[2].kind").
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  Path member(std::string_view k) const { return Path{this, k, 0, false}; }
  Path element(std::size_t i) const { return Path{this, {}, i, true}; }
  std::string str() const;
};

// At most kMaxQuoteBytes of `text`, cut before a character that would not fit; ill-formed bytes
// read as U+FFFD.
std::string bounded_quote(std::string_view text);

// The reader's short description of a value, as its type errors quote it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "abc" (bounded), sequence, map.
std::string describe(const Node& n);

// "<message> at <path>"
Error read_error(const Path& at, std::string message);
// "invalid type: <what the node is>, expected <expected>"
Error invalid_type(const Node& n, std::string_view expected, const Path& at);
// "invalid value: <what the node is>, expected <expected>"
Error invalid_value(const Node& n, std::string_view expected, const Path& at);
// "unknown variant `x`, expected one of `a`, `b`"
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Path& at);

namespace detail {

Error unknown_field(std::string_view key, std::span<const std::string_view> names, const Path& at);
Error missing_field(std::string_view key, const Path& at);
Error duplicate_field(std::string_view key, const Path& at);
// "invalid length <got>, expected struct <record> with <fields> element(s)": too few elements.
Error invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Path& at);
// "invalid length <got>, expected fewer elements in array": elements left after the last member.
Error too_many_elements(std::size_t got, const Path& at);

// What a reader answers when it reaches the end of a cut-off array or object without an earlier
// fault: the text's own syntax fault is then the first one (see read_text).
Error cut_off();
bool is_cut_off(const Error& e);

}  // namespace detail

}  // namespace kovra::json
