#pragma once
// Codecs: how each type that records hold is read from a Node, written as compact text and built as
// a Value; and the entry points that read and write any type with a codec.
//
// Readers of arrays, maps and free-form values answer detail::cut_off() after reading what a
// cut-off node holds, so that read_text reports a fault found there before the syntax fault.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_errors.hpp"
#include "kovra/base/json_node.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/shared_text.hpp"

namespace kovra::json {

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Node& n, std::string& out, const Path& at);
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v);
};

// Written as a string; a text known to need no escape goes to the sink as it is.
// `write_escaped` writes the string's contents alone, for a caller that adds text around them.
void write_escaped(Writer& w, const SharedText& text);

template <>
struct Codec<SharedText> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Node& n, SharedText& out, const Path& at);
  static void write(Writer& w, const SharedText& v);
  static Value to_value(const SharedText& v);
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Result<void> read(Node& n, bool& out, const Path& at);
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v);
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static Result<void> read(Node& n, double& out, const Path& at);
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v);
};

// Reads an integer node into [min, max]; refuses floats, strings and values out of range.
Result<void> read_signed(Node& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected, const Path& at);
Result<void> read_unsigned(Node& n, std::uint64_t& out, std::uint64_t max, std::string_view expected,
                           const Path& at);
Value int_value(std::int64_t v);
Value uint_value(std::uint64_t v);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expected = integer_name<T>();
  static Result<void> read(Node& n, T& out, const Path& at) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      KOVRA_TRY_VOID(read_signed(n, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 expected, at));
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      KOVRA_TRY_VOID(read_unsigned(n, v, std::numeric_limits<T>::max(), expected, at));
      out = static_cast<T>(v);
    }
    return ok();
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) return int_value(v);
    else return uint_value(v);
  }
};

// Any JSON value: accepts everything, null included.
template <>
struct Codec<Value> {
  static constexpr std::string_view expected = "any value";
  static Result<void> read(Node& n, Value& out, const Path& at);
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static Result<void> read(Node& n, std::optional<T>& out, const Path& at) {
    if (n.type == Node::Type::null) {
      out.reset();
      return ok();
    }
    T v{};
    KOVRA_TRY_VOID(Codec<T>::read(n, v, at));
    out = std::move(v);
    return ok();
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Result<void> read(Node& n, std::vector<T>& out, const Path& at) {
    if (n.type != Node::Type::array) return invalid_type(n, expected, at);
    out.clear();
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      T v{};
      KOVRA_TRY_VOID(Codec<T>::read(n.items[i], v, at.element(i)));
      out.push_back(std::move(v));
    }
    if (n.cut_off) return detail::cut_off();
    return ok();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) w.raw(',');
      Codec<T>::write(w, v[i]);
    }
    w.raw(']');
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

// A map keyed by text, written in key byte order; a key given twice keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static Result<void> read(Node& n, std::map<std::string, T>& out, const Path& at) {
    if (n.type != Node::Type::object) return invalid_type(n, expected, at);
    out.clear();
    for (auto& m : n.members) {
      T v{};
      KOVRA_TRY_VOID(Codec<T>::read(m.value, v, at.member(m.key)));
      out.insert_or_assign(m.key, std::move(v));
    }
    if (n.cut_off) return detail::cut_off();
    return ok();
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.raw(',');
      first = false;
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.raw('}');
  }
  static Value to_value(const std::map<std::string, T>& v) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.emplace(k, Codec<T>::to_value(e));
    return o;
  }
};

// Enumerations written as one of a fixed list of texts, in the enumerators' order.
// A record module declares `std::span<const std::string_view> enum_names(E)` for its enum E.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static constexpr std::string_view expected = "a variant name";
  static Result<void> read(Node& n, E& out, const Path& at) {
    auto names = enum_names(E{});
    // A variant also reads from an object whose one member is named for it with no content, as
    // writers of externally tagged enums give it.
    const bool tagged = n.type == Node::Type::object && n.members.size() == 1 &&
                        n.members.front().value.type == Node::Type::null;
    if (n.type != Node::Type::string && !tagged) return invalid_type(n, "a variant name", at);
    const std::string_view text = tagged ? std::string_view(n.members.front().key) : std::string_view(n.str);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return ok();
      }
    }
    return unknown_variant(text, names, at);
  }
  static std::string_view name(E v) { return enum_names(E{})[static_cast<std::size_t>(v)]; }
  static void write(Writer& w, E v) { w.string(name(v)); }
  static Value to_value(E v) { return Value(boost::json::string_view(name(v).data(), name(v).size())); }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads a record from text. The first fault in text order wins, a syntax fault included: what
// precedes the fault is read first, and a fault found there is reported instead.
template <class T>
Result<T> read_text(std::string_view text) {
  Prefix prefix = parse_prefix(text);
  if (!prefix.root) return std::move(*prefix.syntax_error);
  T out{};
  Path root;
  auto read = Codec<T>::read(*prefix.root, out, root);
  if (!read && !detail::is_cut_off(read.error())) return std::move(read).error();
  if (prefix.syntax_error) return std::move(*prefix.syntax_error);
  if (!read) return json_error("incomplete JSON");  // a codec met a cut-off value in a whole text
  return out;
}

template <class T>
Result<T> read_value(const Value& v) {
  Node n = to_node(v);
  T out{};
  Path root;
  KOVRA_TRY_VOID(Codec<T>::read(n, out, root));
  return out;
}

// read_value for a record that carries a secret: every string of the reader's tree is wiped once
// the record is read, whether or not the reading got as far as the secret.
template <class T>
Result<T> read_secret_value(const Value& v) {
  Node n = to_node(v);
  T out{};
  Path root;
  auto read = Codec<T>::read(n, out, root);
  wipe_strings(n);
  if (!read) return std::move(read).error();
  return out;
}

template <class T>
void write_text(Sink& sink, const T& v) {
  Writer w(sink);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  {
    Writer w(out);
    Codec<T>::write(w, v);
  }
  return out;
}

template <class T>
Value to_json_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace kovra::json
