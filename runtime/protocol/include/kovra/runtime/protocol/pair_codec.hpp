/*
 * A pair of strings is read from and written to a JSON array of exactly two texts, such as
 * ["a","b"].
 */
#pragma once
// Codec of a pair of texts written as a two-element array (a keyset cursor). Template-heavy:
// include from .cpp files only.

#include <string>
#include <utility>

#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<std::pair<std::string, std::string>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static Result<void> read(Node& n, std::pair<std::string, std::string>& out, const Path& at) {
    if (n.type != Node::Type::array) return invalid_type(n, expected, at);
    // A cut-off array may be short only because its text ended early, so its length is not judged
    // here. A complete array of 3 fails with "invalid length 3, expected a tuple of size 2".
    if (n.items.size() != 2 && !n.cut_off)
      return read_error(at, "invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size 2");
    // The bound of 2 matters for a cut-off array, which skips the length check and may hold more
    // items. The first failing element ends the read, and out.first may already be filled when the
    // second fails.
    for (std::size_t i = 0; i < n.items.size() && i < 2; ++i)
      KOVRA_TRY_VOID(Codec<std::string>::read(n.items[i], i == 0 ? out.first : out.second, at.element(i)));
    // Checked after the elements, so a wrong type in an element that did arrive is reported ahead
    // of the cut-off.
    if (n.cut_off) return detail::cut_off();
    return ok();
  }
  static void write(Writer& w, const std::pair<std::string, std::string>& v) {
    w.raw('[');
    Codec<std::string>::write(w, v.first);
    w.raw(',');
    Codec<std::string>::write(w, v.second);
    w.raw(']');
  }
  static Value to_value(const std::pair<std::string, std::string>& v) { return Array{Value(v.first), Value(v.second)}; }
};

}  // namespace kovra::json
