// The record readers' error texts. Whatever they quote from the input is bounded and cut at a
// character boundary: an error stays small and valid UTF-8 whatever the input holds.

#include "kovra/base/json_errors.hpp"

#include <vector>

#include "kovra/base/unicode.hpp"

namespace kovra::json {

std::string bounded_quote(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t c = unicode::next(text, i);
    const std::size_t length = c == U'\uFFFD' && i - start == 1 ? 3 : i - start;  // ill-formed: U+FFFD
    if (out.size() + length > kMaxQuoteBytes) break;
    if (length == i - start) out.append(text.substr(start, length));
    else unicode::append(out, c);
  }
  return out;
}

std::string Path::str() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out = "$";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->parent == nullptr) continue;  // the root
    if (p->is_index) {
      out += '[';
      out += std::to_string(p->index);
      out += ']';
    } else {
      out += '.';
      out += bounded_quote(p->key);
    }
  }
  return out;
}

Error read_error(const Path& at, std::string message) {
  message += " at ";
  message += at.str();
  return json_error(std::move(message));
}

std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::null: return "null";
    case Node::Type::boolean: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::Type::int64: return "integer `" + std::to_string(n.i) + "`";
    case Node::Type::uint64: return "integer `" + std::to_string(n.u) + "`";
    case Node::Type::float64: {
      char buf[40];
      return "floating point `" + std::string(buf, format_double(n.d, buf)) + "`";
    }
    case Node::Type::string: {
      std::string out = "string ";
      Writer w(out);
      w.string(bounded_quote(n.str));
      return out;
    }
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  return "value";
}

namespace {
// A member value the text breaks off before is no fault of its own.
bool missing_value(const Node& n) { return n.type == Node::Type::null && n.cut_off; }
}  // namespace

Error invalid_type(const Node& n, std::string_view expected, const Path& at) {
  if (missing_value(n)) return detail::cut_off();
  return read_error(at, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

Error invalid_value(const Node& n, std::string_view expected, const Path& at) {
  if (missing_value(n)) return detail::cut_off();
  return read_error(at, "invalid value: " + describe(n) + ", expected " + std::string(expected));
}

namespace {
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}
}  // namespace

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, const Path& at) {
  return read_error(at, "unknown variant `" + bounded_quote(name) + "`, expected one of " + one_of(variants));
}

namespace detail {

namespace {
// One name is expected as itself, two as "`a` or `b`", more as "one of" the list.
std::string expected_fields(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2) return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  return "expected one of " + one_of(names);
}
}  // namespace

Error unknown_field(std::string_view key, std::span<const std::string_view> names, const Path& at) {
  return read_error(at, "unknown field `" + bounded_quote(key) + "`, " + expected_fields(names));
}
Error missing_field(std::string_view key, const Path& at) {
  return read_error(at, "missing field `" + bounded_quote(key) + "`");
}
Error duplicate_field(std::string_view key, const Path& at) {
  return read_error(at, "duplicate field `" + bounded_quote(key) + "`");
}
Error invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Path& at) {
  return read_error(at, "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) +
                            " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

Error too_many_elements(std::size_t got, const Path& at) {
  return read_error(at, "invalid length " + std::to_string(got) + ", expected fewer elements in array");
}


// Never leaves read_text; the code keeps it apart from every error a reader reports.
constexpr std::string_view kCutOffCode = "json_cut_off";

Error cut_off() { return Error::coded(kCutOffCode, "the text breaks off here"); }
bool is_cut_off(const Error& e) { return e.code == kCutOffCode; }

}  // namespace detail

}  // namespace kovra::json
