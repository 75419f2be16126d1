#pragma once
// Host params members that are JSON objects of any members (a grant, permissions, drafts) are
// taken whole, in their own member order, and passed on unchanged.

#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<Object> {
  static constexpr std::string_view expected = "a map";
  static Result<void> read(Node& n, Object& out, const Path& at) {
    if (n.type != Node::Type::object) return invalid_type(n, expected, at);
    if (n.cut_off) return detail::cut_off();
    Value whole = json::to_value(std::move(n));
    out = std::move(whole.as_object());
    return ok();
  }
  static void write(Writer& w, const Object& v) { w.value(Value(v)); }
  static Value to_value(const Object& v) { return v; }
};

}  // namespace kovra::json
