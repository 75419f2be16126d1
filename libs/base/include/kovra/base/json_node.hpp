#pragma once
// The document tree the record readers work on. Unlike Boost's DOM it keeps every object member,
// duplicates included, in text order, so a reader can report a member given twice and the first
// fault in text order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

class Node {
 public:
  enum class Type : std::uint8_t { null, boolean, int64, uint64, float64, string, array, object };
  struct Member;

  Type type = Type::null;
  bool b = false;
  // An array or object the text breaks off inside (see parse_prefix): it holds what came before. A
  // null marked so is a member value the text breaks off before.
  bool cut_off = false;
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

// What a text holds up to its first syntax fault: every value completed before the fault, inside
// the arrays and objects still open there (marked `cut_off`), and the fault itself. A text without
// fault gives the whole tree and no error; one that breaks off before any value gives no tree.
struct Prefix {
  std::optional<Node> root;
  std::optional<Error> syntax_error;
};
Prefix parse_prefix(std::string_view text);

// A Node of a Value (members are unique there).
Node to_node(const Value& v);
// A free-form Value of a Node: a member given twice keeps the last value at the first one's place.
Value to_value(Node&& n);

// Wipes every string of the tree, member names included (crypto::wipe), for a tree that held a
// secret: what a reader did not take out is cleared before the tree's memory is given back.
void wipe_strings(Node& n) noexcept;

}  // namespace kovra::json
