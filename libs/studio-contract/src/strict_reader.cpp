// The reader core: failures, the plain value readers, member matching and the two entry points.

#include "strict_reader.hpp"

#include <limits>

#include "kovra/base/json_errors.hpp"

namespace kovra::studio_contract::reader {

// Checks a JSON tree against C++ types and stops at the first failure. Readers return false on
// failure, and the steps to the current node live on a trail in Context that Descend pushes and
// pops as readers nest. Since returning unwinds that trail, fail copies it beside the message, and
// read_text_into later turns the copy into a place in the text. read_members drives records
// through one callback per member; for a tagged union, read_tag finds the tag first.
bool Context::fail(std::string message) {
  message_ = std::move(message);
  where_ = trail_;
  return false;
}

// The step is on the trail only while fail copies it, so the caller's trail ends unchanged. An
// unknown third member of the root object leaves {member_key, 2} in where_.
bool Context::fail_at(Step step, std::string message) {
  push(step);
  fail(std::move(message));
  pop();
  return false;
}

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

bool invalid_type(Context& c, const Node& n, std::string_view expected) {
  return c.fail("invalid type: " + json::describe(n) + ", expected " + std::string(expected));
}

bool invalid_value(Context& c, const Node& n, std::string_view expected) {
  return c.fail("invalid value: " + json::describe(n) + ", expected " + std::string(expected));
}

bool unknown_variant(Context& c, std::string_view tag, std::span<const std::string_view> names) {
  return c.fail("unknown variant `" + json::bounded_quote(tag) + "`, expected " + expected_names(names));
}

bool read_string(const Node& n, std::string& out, Context& c) {
  if (n.type != Node::Type::string) return invalid_type(c, n, "a string");
  out = n.str;
  return true;
}

bool read_bool(const Node& n, bool& out, Context& c) {
  if (n.type != Node::Type::boolean) return invalid_type(c, n, "a boolean");
  out = n.b;
  return true;
}

// An integer out of range, such as -1 or 4294967296, is an invalid value; a number held as
// float64, such as 1.5, is an invalid type.
bool read_u32(const Node& n, std::uint32_t& out, Context& c) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (n.type == Node::Type::int64) {
    if (n.i < 0 || static_cast<std::uint64_t>(n.i) > kMax) return invalid_value(c, n, "u32");
    out = static_cast<std::uint32_t>(n.i);
    return true;
  }
  if (n.type == Node::Type::uint64) {
    if (n.u > kMax) return invalid_value(c, n, "u32");
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  return invalid_type(c, n, "u32");
}

bool read_f64(const Node& n, double& out, Context& c) {
  switch (n.type) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Node::Type::int64: out = static_cast<double>(n.i); return true;
    case Node::Type::uint64: out = static_cast<double>(n.u); return true;
    case Node::Type::float64: out = n.d; return true;
    default: return invalid_type(c, n, "f64");
  }
}

bool read_strings(const Node& n, std::vector<std::string>& out, Context& c) {
  return read_list(n, out, c, read_string);
}

bool read_string_map(const Node& n, std::map<std::string, std::string>& out, Context& c) {
  if (n.type != Node::Type::object) return invalid_type(c, n, "a map");
  // Earlier contents are dropped first, and a failure midway leaves the entries read so far.
  out.clear();
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    Descend at(c, {Step::Kind::member_value, i});
    std::string text;
    if (!read_string(n.members[i].value, text, c)) return false;
    out.insert_or_assign(n.members[i].key, std::move(text));
  }
  return true;
}

bool read_members(const Node& n, const Shape& shape, Context& c, void* record, MemberReader member,
                  std::string_view skip) {
  if (n.type != Node::Type::object) return invalid_type(c, n, shape.expected);
  // One bit per name in declaration order, so a shape can hold at most 32 names; a higher index
  // would shift past the word's width.
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    const auto& m = n.members[i];
    // Skipped before the lookup, where a tag that the shape does not list would fail as unknown.
    // Its bit in seen stays clear.
    if (!skip.empty() && m.key == skip) continue;
    std::size_t index = 0;
    while (index < shape.names.size() && shape.names[index] != m.key) ++index;
    const Step key{Step::Kind::member_key, i};
    if (index == shape.names.size()) {
      return c.fail_at(key, "unknown field `" + json::bounded_quote(m.key) + "`, expected " +
                                expected_names(shape.names));
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((seen & bit) != 0) return c.fail_at(key, "duplicate field `" + std::string(shape.names[index]) + "`");
    seen |= bit;
    // Pushed only after the name checks, which fail at the key, so that failures inside the
    // member's reader are placed under its value.
    Descend at(c, {Step::Kind::member_value, i});
    if (!member(record, index, m.value, c)) return false;
  }
  for (std::size_t index = 0; index < shape.names.size(); ++index) {
    const std::uint32_t bit = std::uint32_t{1} << index;
    // For StoreDecl, {"kind": "folder"} leaves seen at 0b010 against required 0b011, so bit 0
    // reports `key` as missing.
    if ((shape.required & bit) != 0 && (seen & bit) == 0) {
      return c.fail_at({Step::Kind::object_end, 0}, "missing field `" + std::string(shape.names[index]) + "`");
    }
  }
  return true;
}

std::optional<std::size_t> read_tag(const Node& n, std::string_view expected, std::string_view tag,
                                    std::span<const std::string_view> tags, Context& c) {
  if (n.type != Node::Type::object) {
    invalid_type(c, n, expected);
    return std::nullopt;
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < n.members.size(); ++i) {
    // The scan goes on past the first match so that a second tag is caught, and that is reported
    // before the tag's value is judged.
    if (n.members[i].key != tag) continue;
    if (found) {
      c.fail_at({Step::Kind::member_key, i}, "duplicate field `" + std::string(tag) + "`");
      return std::nullopt;
    }
    found = i;
  }
  if (!found) {
    c.fail_at({Step::Kind::object_end, 0}, "missing field `" + std::string(tag) + "`");
    return std::nullopt;
  }
  Descend at(c, {Step::Kind::member_value, *found});
  std::size_t index = 0;
  if (!read_enum(n.members[*found].value, index, tags, c)) return std::nullopt;
  return index;
}

// `out` is untyped, so `read` must cast it back to the type the caller passed, as the lambdas in
// from_value and from_text do. A parsed value has no text, so the message carries no position.
Result<void> read_value_into(const json::Value& value, void* out, TreeReader read) {
  const Node tree = json::to_node(value);
  Context c;
  if (!read(tree, out, c)) return json::json_error(c.message());
  return ok();
}

Result<void> read_text_into(std::string_view text, void* out, TreeReader read) {
  auto tree = json::parse_tree(text);  // its syntax faults, "trailing characters" too, carry their place
  if (!tree) return std::move(tree).error();
  Context c;
  if (!read(*tree, out, c)) return json::json_error(c.message() + position_suffix(text, locate(text, c.where())));
  return ok();
}

}  // namespace kovra::studio_contract::reader
