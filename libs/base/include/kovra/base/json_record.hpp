#pragma once
// The one mechanism by which every record is read from and written to JSON.
//
// A record describes its members once, in declaration order, as a table of fields; the same table
// drives reading (object or array form), compact writing and building a Value. Include this header
// only from the .cpp files that define records: it is template-heavy.
//
// Reading rules, shared by every record:
//  - members are matched by exact name, in any order; a known member given twice is refused;
//  - unknown members are skipped, unless the record refuses them;
//  - a required member must be present; an optional member may be absent or null (both mean
//    absent); a defaulted member may be absent (keeping the default the record's constructor gave
//    it) but null is refused for it;
//  - the array form lists the member values in declaration order; optional and defaulted members
//    may be left off the end; extra elements are refused;
//  - integers must be JSON integers within the target range (no fraction, no exponent).
// Errors report the first failure in text order (missing members after the object has been seen),
// with the path of the failing member.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

// A parsed document that keeps every object member, duplicates included, in text order.
class Node {
 public:
  enum class Type : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };
  struct Member;

  Type type = Type::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string str;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Node::Member {
  std::string key;
  Node value;
};

// Parses text under the reader's rules (see parse in json.hpp) into a Node.
Result<Node> parse_tree(std::string_view text);
// A Node of a Value (members are unique there).
Node to_node(const Value& v);
// A free-form Value of a Node: a member given twice keeps the last value at the first one's place.
Value to_value(Node&& n);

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

// "<message> at <path>"
Error read_error(const Path& at, std::string message);
// "invalid type: <what the node is>, expected <expected>"
Error invalid_type(const Node& n, std::string_view expected, const Path& at);
// "invalid value: <what the node is>, expected <expected>"
Error invalid_value(const Node& n, std::string_view expected, const Path& at);
// "unknown variant `x`, expected one of `a`, `b`"
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Path& at);

// ---------------------------------------------------------------------------------------------
// Codecs: one per type that records hold.

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Node& n, std::string& out, const Path& at);
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v);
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
    if (n.type != Node::Type::string) return invalid_type(n, "a variant name", at);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == n.str) {
        out = static_cast<E>(i);
        return ok();
      }
    }
    return unknown_variant(n.str, names, at);
  }
  static std::string_view name(E v) { return enum_names(E{})[static_cast<std::size_t>(v)]; }
  static void write(Writer& w, E v) { w.string(name(v)); }
  static Value to_value(E v) { return Value(boost::json::string_view(name(v).data(), name(v).size())); }
};

// ---------------------------------------------------------------------------------------------
// Record fields

enum class Presence : std::uint8_t {
  required,  // absence refused
  optional,  // absence allowed (the member's own codec decides whether null is accepted)
};

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view name;
  M T::*member;
  Presence presence;
  bool (*skip)(const M&) = nullptr;  // leaves the member out of the written form when true

  constexpr Field skip_when(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip = pred;
    return f;
  }
};

// Must be present.
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, Presence::required};
}
// May be absent or null (std::optional members); written as null when absent.
template <class T, class M>
constexpr Field<T, M> optional(std::string_view name, M T::*member) {
  return {name, member, Presence::optional};
}
// May be absent or null (std::optional members); left out of the written form when absent.
template <class T, class M>
constexpr Field<T, std::optional<M>> omit_absent(std::string_view name, std::optional<M> T::*member) {
  return {name, member, Presence::optional,
          +[](const std::optional<M>& v) { return !v.has_value(); }};
}
// May be absent, keeping the value the record's default constructor gave it; null is refused
// unless the member type accepts null itself. Always written.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::optional};
}

namespace detail {

template <class T, class Fields, std::size_t... I>
Result<void> read_field_at(std::size_t index, Node& n, T& out, const Fields& fields, const Path& at,
                           std::index_sequence<I...>) {
  Result<void> r;
  (void)((index == I ? (r = [&] {
            const auto& f = std::get<I>(fields);
            using M = typename std::decay_t<decltype(f)>::member_type;
            return Codec<M>::read(n, out.*(f.member), at.member(f.name));
          }(), true)
                     : false) ||
         ...);
  return r;
}

template <class Fields, std::size_t... I>
std::size_t field_index(std::string_view key, const Fields& fields, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  (void)((std::get<I>(fields).name == key ? (found = I, true) : false) || ...);
  return found;
}

template <class Fields, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(const Fields& fields,
                                                                 std::index_sequence<I...>) {
  return {std::get<I>(fields).name...};
}

template <class Fields, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> field_presence(const Fields& fields,
                                                            std::index_sequence<I...>) {
  return {std::get<I>(fields).presence...};
}

Error unknown_field(std::string_view key, std::span<const std::string_view> names, const Path& at);
Error missing_field(std::string_view key, const Path& at);
Error duplicate_field(std::string_view key, const Path& at);
Error invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Path& at);

}  // namespace detail

struct RecordOptions {
  bool refuse_unknown = false;
};

// Reads the members of an object node into `out`. `skip_key` names a member already consumed by
// the caller (the tag of a tagged union). `first` is the index of the first field in the array
// form (1 for tagged unions, whose array form begins with the tag).
template <class T, class Fields>
Result<void> read_fields(Node& n, T& out, const Fields& fields, std::string_view record_name,
                         const Path& at, RecordOptions options = {},
                         std::string_view skip_key = {}, std::size_t first = 0) {
  constexpr std::size_t N = std::tuple_size_v<Fields>;
  constexpr auto seq = std::make_index_sequence<N>{};
  if (n.type == Node::Type::object) {
    std::array<bool, N> seen{};
    for (auto& m : n.members) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      std::size_t idx = detail::field_index(m.key, fields, seq);
      if (idx == N) {
        if (options.refuse_unknown) {
          auto names = detail::field_names(fields, seq);
          return detail::unknown_field(m.key, names, at);
        }
        continue;
      }
      if (seen[idx]) return detail::duplicate_field(m.key, at);
      seen[idx] = true;
      KOVRA_TRY_VOID(detail::read_field_at(idx, m.value, out, fields, at, seq));
    }
    auto presence = detail::field_presence(fields, seq);
    auto names = detail::field_names(fields, seq);
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && presence[i] == Presence::required) return detail::missing_field(names[i], at);
    }
    return ok();
  }
  if (n.type == Node::Type::array) {
    std::size_t count = n.items.size() - first;
    if (count > N) return detail::invalid_length(n.items.size(), record_name, N + first, at);
    for (std::size_t i = 0; i < count; ++i) {
      KOVRA_TRY_VOID(detail::read_field_at(i, n.items[first + i], out, fields, at.element(first + i), seq));
    }
    auto presence = detail::field_presence(fields, seq);
    for (std::size_t i = count; i < N; ++i) {
      if (presence[i] == Presence::required)
        return detail::invalid_length(n.items.size(), record_name, N + first, at);
    }
    return ok();
  }
  std::string expected = "struct ";
  expected += record_name;
  return invalid_type(n, expected, at);
}

// Writes the fields' members after an already written '{' (and tag, when `need_comma`).
template <class T, class Fields>
void write_fields(Writer& w, const T& v, const Fields& fields, bool need_comma = false) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::decay_t<decltype(field)>::member_type;
          const M& m = v.*(field.member);
          if (field.skip != nullptr && field.skip(m)) return;
          if (need_comma) w.raw(',');
          need_comma = true;
          w.key(field.name);
          Codec<M>::write(w, m);
        };
        (one(f), ...);
      },
      fields);
}

template <class T, class Fields>
void fields_to_object(Object& o, const T& v, const Fields& fields) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename std::decay_t<decltype(field)>::member_type;
          const M& m = v.*(field.member);
          if (field.skip != nullptr && field.skip(m)) return;
          o.emplace(boost::json::string_view(field.name.data(), field.name.size()), Codec<M>::to_value(m));
        };
        (one(f), ...);
      },
      fields);
}

// Base of a record's codec: the record's Codec specialisation derives from Record<T> and provides
//   static constexpr std::string_view name;           // for error messages
//   static constexpr auto fields();                   // tuple of Field, declaration order
//   static constexpr RecordOptions options{};         // optional
template <class T>
struct Record {
  static constexpr std::string_view expected = "a map";
  static Result<void> read(Node& n, T& out, const Path& at) {
    using C = Codec<T>;
    RecordOptions opts;
    if constexpr (requires { C::options; }) opts = C::options;
    return read_fields(n, out, C::fields(), C::name, at, opts);
  }
  static void write(Writer& w, const T& v) {
    w.raw('{');
    write_fields(w, v, Codec<T>::fields());
    w.raw('}');
  }
  static Value to_value(const T& v) {
    Object o;
    fields_to_object(o, v, Codec<T>::fields());
    return o;
  }
};

// Base of the codec of a tagged union: a struct T holding `value` (a std::variant of the
// alternatives) and `static constexpr std::array<std::string_view, N> kinds` (the tag texts, in the
// alternatives' order). Its object form carries the tag member anywhere among the alternative's own
// members and is written with the tag first; its array form begins with the tag. The union's Codec
// specialisation derives from TaggedUnion<T> and provides
//   static constexpr std::string_view name;                         // for error messages
//   static constexpr std::array<std::string_view, N> alternatives;  // record names of the alternatives
//   static constexpr auto fields(const Alt*);                       // one overload per alternative
//   static constexpr std::string_view tag;                          // optional, "kind" when absent
template <class T>
struct TaggedUnion {
  static constexpr std::string_view expected = "internally tagged enum";

  static constexpr std::string_view tag_name() {
    if constexpr (requires { Codec<T>::tag; }) return Codec<T>::tag;
    else return "kind";
  }

  static Result<void> read(Node& n, T& out, const Path& at) {
    using C = Codec<T>;
    Node* kind = nullptr;
    Path kind_at = at;
    bool array_form = false;
    if (n.type == Node::Type::object) {
      for (auto& m : n.members) {
        if (m.key != tag_name()) continue;
        if (kind != nullptr) return detail::duplicate_field(tag_name(), at);
        kind = &m.value;
      }
      if (kind == nullptr) return detail::missing_field(tag_name(), at);
      kind_at = at.member(tag_name());
    } else if (n.type == Node::Type::array) {
      if (n.items.empty()) {
        return read_error(at, "invalid length 0, expected tag of internally tagged enum " + std::string(C::name));
      }
      kind = &n.items.front();
      kind_at = at.element(0);
      array_form = true;
    } else {
      return invalid_type(n, "internally tagged enum " + std::string(C::name), at);
    }
    if (kind->type != Node::Type::string) return invalid_type(*kind, "a variant name", kind_at);
    for (std::size_t i = 0; i < T::kinds.size(); ++i) {
      if (T::kinds[i] == kind->str) {
        return read_alternative(i, n, out, at, array_form,
                                std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
      }
    }
    return unknown_variant(kind->str, T::kinds, kind_at);
  }

  static void write(Writer& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          w.raw('{');
          w.key(tag_name());
          w.string(T::kinds[v.value.index()]);
          write_fields(w, alt, Codec<T>::fields(&alt), true);
          w.raw('}');
        },
        v.value);
  }

  static Value to_value(const T& v) {
    Object o;
    const std::string_view kind = T::kinds[v.value.index()];
    o.emplace(boost::json::string_view(tag_name().data(), tag_name().size()),
              boost::json::string_view(kind.data(), kind.size()));
    std::visit([&](const auto& alt) { fields_to_object(o, alt, Codec<T>::fields(&alt)); }, v.value);
    return o;
  }

 private:
  template <std::size_t... I>
  static Result<void> read_alternative(std::size_t index, Node& n, T& out, const Path& at, bool array_form,
                                       std::index_sequence<I...>) {
    Result<void> r;
    (void)((index == I ? (r = [&] {
              using Alt = std::variant_alternative_t<I, decltype(T::value)>;
              Alt alt{};
              const auto fields = Codec<T>::fields(&alt);
              auto res = array_form ? read_fields(n, alt, fields, Codec<T>::alternatives[I], at, {}, {}, 1)
                                    : read_fields(n, alt, fields, Codec<T>::alternatives[I], at, {}, tag_name());
              if (res) out.value = std::move(alt);
              return res;
            }(), true)
                       : false) ||
           ...);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
Result<T> read_text(std::string_view text) {
  KOVRA_TRY(Node n, parse_tree(text));
  T out{};
  Path root;
  KOVRA_TRY_VOID(Codec<T>::read(n, out, root));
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
