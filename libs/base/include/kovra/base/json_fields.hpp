#pragma once
// The field table of a record: each member's name, place and presence rule, and the readers and
// writers that walk the table (object form, array form, compact text, Value).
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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kovra/base/json.hpp"
#include "kovra/base/json_codec.hpp"
#include "kovra/base/json_errors.hpp"
#include "kovra/base/json_node.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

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
  (void)key;  // a record without members names nothing
  (void)fields;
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

}  // namespace detail

struct RecordOptions {
  bool refuse_unknown = false;
  // Read from an object only: the array form is refused as an invalid type.
  bool object_only = false;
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
    if (n.cut_off) return detail::cut_off();  // the missing members may still come
    auto presence = detail::field_presence(fields, seq);
    auto names = detail::field_names(fields, seq);
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && presence[i] == Presence::required) return detail::missing_field(names[i], at);
    }
    return ok();
  }
  if (n.type == Node::Type::array && !options.object_only) {
    std::size_t count = n.items.size() - first;
    if (count > N) return detail::too_many_elements(n.items.size(), at);
    for (std::size_t i = 0; i < count; ++i) {
      KOVRA_TRY_VOID(detail::read_field_at(i, n.items[first + i], out, fields, at.element(first + i), seq));
    }
    if (n.cut_off) return detail::cut_off();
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
        (void)one;  // a record without members writes nothing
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
        (void)one;
        (one(f), ...);
      },
      fields);
}

}  // namespace kovra::json
