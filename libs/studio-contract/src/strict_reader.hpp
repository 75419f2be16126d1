#pragma once
// The one reader core behind every contract record, for parsed values and for JSON text alike.
//
// Both inputs become the base library's member-keeping tree, so one set of readers serves both: a
// member given twice can only occur in text, and is refused there for a record's own members while
// maps keep the later entry. A reader that fails records its message and the steps from the root
// to where it stopped; the text reader turns those steps into a line and column by walking the text
// again, which costs nothing on the path that succeeds. Messages follow the serde forms the stored
// manifests have always been judged by, and carry no member path.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_node.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_contract::reader {

using json::Node;

struct Step {
  enum class Kind : std::uint8_t { member_key, member_value, item, object_end };
  Kind kind = Kind::member_value;
  std::size_t index = 0;
};

class Context {
 public:
  // Records a failure where reading stands now; false, so that a reader can return it.
  bool fail(std::string message);
  // The same one step below where reading stands (a member's name, an object's end).
  bool fail_at(Step step, std::string message);

  void push(Step step) { trail_.push_back(step); }
  void pop() { trail_.pop_back(); }

  const std::string& message() const { return message_; }
  std::span<const Step> where() const { return where_; }

 private:
  std::vector<Step> trail_;
  std::string message_;
  std::vector<Step> where_;
};

// Keeps a step on the trail for as long as it lives.
class Descend {
 public:
  Descend(Context& c, Step step) : c_(c) { c_.push(step); }
  ~Descend() { c_.pop(); }
  Descend(const Descend&) = delete;
  Descend& operator=(const Descend&) = delete;

 private:
  Context& c_;
};

// Names as the messages list them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

bool invalid_type(Context& c, const Node& n, std::string_view expected);
bool invalid_value(Context& c, const Node& n, std::string_view expected);
bool unknown_variant(Context& c, std::string_view tag, std::span<const std::string_view> names);

bool read_string(const Node& n, std::string& out, Context& c);
bool read_bool(const Node& n, bool& out, Context& c);
// A JSON integer from 0 to 4294967295: no fraction, no exponent.
bool read_u32(const Node& n, std::uint32_t& out, Context& c);
// Any JSON number.
bool read_f64(const Node& n, double& out, Context& c);
bool read_strings(const Node& n, std::vector<std::string>& out, Context& c);
// An object of strings; a name given twice keeps the later text.
bool read_string_map(const Node& n, std::map<std::string, std::string>& out, Context& c);

// A string naming one of `names`, the enumerators in order.
template <class E>
bool read_enum(const Node& n, E& out, std::span<const std::string_view> names, Context& c) {
  if (n.type != Node::Type::string) return invalid_type(c, n, "variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != n.str) continue;
    out = static_cast<E>(i);
    return true;
  }
  return unknown_variant(c, n.str, names);
}

// An array read element by element with `one(node, element, context)`.
template <class T, class Fn>
bool read_list(const Node& n, std::vector<T>& out, Context& c, Fn&& one) {
  if (n.type != Node::Type::array) return invalid_type(c, n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    Descend at(c, {Step::Kind::item, i});
    T element{};
    if (!one(n.items[i], element, c)) return false;
    out.push_back(std::move(element));
  }
  return true;
}

// Null reads as absent; anything else through `one`.
template <class T, class Fn>
bool read_nullable(const Node& n, std::optional<T>& out, Context& c, Fn&& one) {
  if (n.type == Node::Type::null) {
    out.reset();
    return true;
  }
  T value{};
  if (!one(n, value, c)) return false;
  out = std::move(value);
  return true;
}

// A record's members in declaration order, which of them are required, and its name in type
// failures ("struct Manifest").
struct Shape {
  std::string_view expected;
  std::span<const std::string_view> names;
  std::uint32_t required = 0;  // bit i: names[i]
};

using MemberReader = bool (*)(void* record, std::size_t index, const Node& value, Context& c);

// Reads an object's members in text order: an unknown name fails at once, a name given twice fails
// at its second place, and once the object ends the first missing required member (in declaration
// order) fails. `skip` is a tag member the caller has already read.
bool read_members(const Node& n, const Shape& shape, Context& c, void* record, MemberReader member,
                  std::string_view skip = {});

template <class T, class Fn>
bool read_record(const Node& n, const Shape& shape, T& record, Context& c, Fn /*member*/,
                 std::string_view skip = {}) {
  static_assert(std::is_empty_v<Fn>, "member readers capture nothing");
  return read_members(
      n, shape, c, &record,
      [](void* r, std::size_t index, const Node& value, Context& ctx) {
        return Fn{}(*static_cast<T*>(r), index, value, ctx);
      },
      skip);
}

// The tag of an internally tagged union: the index of the tag named by member `tag`, wherever it
// stands; nothing once a failure is recorded.
std::optional<std::size_t> read_tag(const Node& n, std::string_view expected, std::string_view tag,
                                    std::span<const std::string_view> tags, Context& c);

// The byte offset just past where reading stopped, found by walking `text` along `where`.
std::size_t locate(std::string_view text, std::span<const Step> where);
// " at line L column C" for the byte before `end` (one-based; the column counts bytes).
std::string position_suffix(std::string_view text, std::size_t end);

using TreeReader = bool (*)(const Node& n, void* out, Context& c);

Result<void> read_value_into(const json::Value& value, void* out, TreeReader read);
Result<void> read_text_into(std::string_view text, void* out, TreeReader read);

// The two entry points of a record with reader `read(node, record, context)`.
template <class T, bool (*Read)(const Node&, T&, Context&)>
Result<T> from_value(const json::Value& value) {
  T out{};
  auto r = read_value_into(value, &out, [](const Node& n, void* o, Context& c) {
    return Read(n, *static_cast<T*>(o), c);
  });
  if (!r) return std::move(r).error();
  return out;
}

template <class T, bool (*Read)(const Node&, T&, Context&)>
Result<T> from_text(std::string_view text) {
  T out{};
  auto r = read_text_into(text, &out, [](const Node& n, void* o, Context& c) {
    return Read(n, *static_cast<T*>(o), c);
  });
  if (!r) return std::move(r).error();
  return out;
}

}  // namespace kovra::studio_contract::reader
