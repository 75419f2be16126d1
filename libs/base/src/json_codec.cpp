// The codecs of plain types: strings, booleans, numbers and free-form values.

#include "kovra/base/json_codec.hpp"

namespace kovra::json {

Result<void> Codec<std::string>::read(Node& n, std::string& out, const Path& at) {
  if (n.type != Node::Type::string) return invalid_type(n, expected, at);
  out = std::move(n.str);
  return ok();
}
Value Codec<std::string>::to_value(const std::string& v) {
  return Value(boost::json::string_view(v.data(), v.size()));
}

Result<void> Codec<SharedText>::read(Node& n, SharedText& out, const Path& at) {
  if (n.type != Node::Type::string) return invalid_type(n, expected, at);
  out = SharedText(std::move(n.str));
  return ok();
}

void write_escaped(Writer& w, const SharedText& text) {
  if (text.escaped_size() == text.size()) return w.raw(text.view());
  w.escaped(text.view());
}

void Codec<SharedText>::write(Writer& w, const SharedText& v) {
  w.raw('"');
  write_escaped(w, v);
  w.raw('"');
}

Value Codec<SharedText>::to_value(const SharedText& v) {
  return Value(boost::json::string_view(v.data(), v.size()));
}

Result<void> Codec<bool>::read(Node& n, bool& out, const Path& at) {
  if (n.type != Node::Type::boolean) return invalid_type(n, expected, at);
  out = n.b;
  return ok();
}
Value Codec<bool>::to_value(bool v) { return Value(v); }

Result<void> Codec<double>::read(Node& n, double& out, const Path& at) {
  switch (n.type) {
    case Node::Type::float64: out = n.d; return ok();
    case Node::Type::int64: out = static_cast<double>(n.i); return ok();
    case Node::Type::uint64: out = static_cast<double>(n.u); return ok();
    default: return invalid_type(n, expected, at);
  }
}
Value Codec<double>::to_value(double v) { return Value(v); }

Result<void> read_signed(Node& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected, const Path& at) {
  if (n.type == Node::Type::int64) {
    if (n.i < min || n.i > max) return invalid_value(n, expected, at);
    out = n.i;
    return ok();
  }
  if (n.type == Node::Type::uint64) {
    if (n.u > static_cast<std::uint64_t>(max)) return invalid_value(n, expected, at);
    out = static_cast<std::int64_t>(n.u);
    return ok();
  }
  return invalid_type(n, expected, at);
}

Result<void> read_unsigned(Node& n, std::uint64_t& out, std::uint64_t max, std::string_view expected,
                           const Path& at) {
  if (n.type == Node::Type::int64) {
    if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max) return invalid_value(n, expected, at);
    out = static_cast<std::uint64_t>(n.i);
    return ok();
  }
  if (n.type == Node::Type::uint64) {
    if (n.u > max) return invalid_value(n, expected, at);
    out = n.u;
    return ok();
  }
  return invalid_type(n, expected, at);
}

Value int_value(std::int64_t v) { return Value(v); }
// Non-negative integers that fit a signed 64-bit value are held the way the reader holds them.
Value uint_value(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Value(static_cast<std::int64_t>(v));
  return Value(v);
}

Result<void> Codec<Value>::read(Node& n, Value& out, const Path&) {
  if (n.cut_off) return detail::cut_off();
  out = json::to_value(std::move(n));
  return ok();
}

}  // namespace kovra::json
