#pragma once
// The codec bases of records and of tagged unions: a record's Codec specialisation derives from
// Record<T> or TaggedUnion<T> and lists its field table; everything else is shared.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/json_codec.hpp"
#include "kovra/base/json_errors.hpp"
#include "kovra/base/json_fields.hpp"
#include "kovra/base/json_node.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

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
//   static constexpr RecordOptions options(const Alt*);            // optional, per alternative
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
      if (kind == nullptr) {
        if (n.cut_off) return detail::cut_off();  // the tag may still come
        return detail::missing_field(tag_name(), at);
      }
      kind_at = at.member(tag_name());
    } else if (n.type == Node::Type::array) {
      if (n.items.empty()) {
        if (n.cut_off) return detail::cut_off();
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
              RecordOptions opts;
              if constexpr (requires { Codec<T>::options(&alt); }) opts = Codec<T>::options(&alt);
              auto res = array_form ? read_fields(n, alt, fields, Codec<T>::alternatives[I], at, opts, {}, 1)
                                    : read_fields(n, alt, fields, Codec<T>::alternatives[I], at, opts, tag_name());
              if (res) out.value = std::move(alt);
              return res;
            }(), true)
                       : false) ||
           ...);
    return r;
  }
};

}  // namespace kovra::json
