// Parsing text into the member-keeping tree, and converting between the tree and Values.

#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "json_internal.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json_node.hpp"

namespace kovra::json {

namespace {

// Receives the parser's events and builds the tree bottom up. Open containers wait on stack_,
// names whose value is still to come wait on keys_, and add() puts each finished value into the
// innermost open container, or into root_ when none is open. A callback that returns false stops
// the parser.
class TreeHandler {
 public:
  // The parser reads these limits from its handler; the largest size_t leaves sizes unbounded.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The value read so far: the whole document, or what precedes a syntax fault (open arrays and
  // objects closed and marked cut off). None when the text breaks off before any value.
  std::optional<Node> take_prefix() {
    // Closes from the innermost container outwards, each one landing in its parent. For the text
    // {"a":[1, the array holding 1 is closed first and stored under "a", then the object becomes
    // the root, both marked cut off.
    while (!stack_.empty()) {
      // More keys than when this object began means that one of its own names still waits. Names
      // waiting in outer objects are already counted in key_depth_. The gap is filled with a null
      // marked cut off.
      if (stack_.back().type == Node::Type::object && keys_.size() > key_depth_.back()) {
        Node missing;  // the member's name was read, its value was not
        missing.cut_off = true;
        add(std::move(missing));
      }
      stack_.back().cut_off = true;
      close();
    }
    // The tree is moved out, so this can be called once per parse.
    return std::move(root_);
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    open(Node::Type::array);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    open(Node::Type::object);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    close();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // Brings the last piece of a string. Earlier pieces, if there were any, are in text_; otherwise
  // s is the whole string and is copied straight into the node.
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::string;
    if (text_.empty()) {
      n.str.assign(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      n.str = std::move(text_);
      // A moved-from string has no guaranteed content, and the next string or key relies on text_
      // being empty.
      text_.clear();
    }
    add(std::move(n));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  // The name stays on keys_ until its value is complete. Nested objects may push and pop their own
  // names above it in the meantime.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // When the number came in pieces, its first character is in number_ and not in s, so the sign is
  // looked for there first.
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node n;
    // "-0" is a negative zero, not the integer 0.
    if (i == 0 && (number_.empty() ? s.starts_with('-') : number_[0] == '-')) {
      n.type = Node::Type::float64;
      n.d = -0.0;
    } else {
      n.type = Node::Type::int64;
      n.i = i;
    }
    number_.clear();
    add(std::move(n));
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::uint64;
    n.u = u;
    number_.clear();
    add(std::move(n));
    return true;
  }
  // The parser's own double is ignored. The value is read again from the full text, joined from
  // all pieces; if that fails, the error code is set and parsing ends.
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    Node n;
    n.type = Node::Type::float64;
    if (!detail::read_double(number_, n.d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    add(std::move(n));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::boolean;
    n.b = b;
    add(std::move(n));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Node{});
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return false; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return false; }

 private:
  void open(Node::Type t) {
    stack_.emplace_back();
    stack_.back().type = t;
    // The count includes the name under which this container itself will be stored, so only names
    // read inside it exceed the count.
    key_depth_.push_back(keys_.size());
  }
  void close() {
    // The node must leave the stack before add() runs, because add() takes the top of the stack as
    // the parent.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    key_depth_.pop_back();
    add(std::move(n));
  }
  // For an object parent the matching name has to be the last one on keys_. That holds because a
  // nested container uses up its own names before it closes.
  void add(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Node& top = stack_.back();
    if (top.type == Node::Type::array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.push_back(Node::Member{std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
  }

  std::optional<Node> root_;
  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_depth_;  // keys_.size() when each open container began
  // Strings and keys share this buffer, which works because one is finished before the next
  // begins.
  std::string text_;
  std::string number_;
};

}  // namespace

// The tree is taken whether or not parsing failed, so after a syntax error the result carries both
// the error and what was read before it.
Prefix parse_prefix(std::string_view text) {
  boost::json::basic_parser<TreeHandler> parser(detail::reader_options());
  auto run = detail::run_parser(parser, text);
  Prefix out;
  if (!run) out.syntax_error.emplace(std::move(run).error());
  out.root = parser.handler().take_prefix();
  return out;
}

// All or nothing: with a syntax error the partial tree is dropped. Without one a complete document
// was read, so root holds a value.
Result<Node> parse_tree(std::string_view text) {
  Prefix prefix = parse_prefix(text);
  if (prefix.syntax_error) return std::move(*prefix.syntax_error);
  return std::move(*prefix.root);
}

// Makes a deep copy, one level of recursion per level of nesting. A null needs no work because a
// new Node already is one.
Node to_node(const Value& v) {
  Node n;
  switch (v.kind()) {
    case Kind::null: break;
    case Kind::bool_:
      n.type = Node::Type::boolean;
      n.b = v.get_bool();
      break;
    case Kind::int64:
      n.type = Node::Type::int64;
      n.i = v.get_int64();
      break;
    case Kind::uint64:
      n.type = Node::Type::uint64;
      n.u = v.get_uint64();
      break;
    case Kind::double_:
      n.type = Node::Type::float64;
      n.d = v.get_double();
      break;
    case Kind::string:
      n.type = Node::Type::string;
      n.str.assign(v.get_string().data(), v.get_string().size());
      break;
    case Kind::array:
      n.type = Node::Type::array;
      n.items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) n.items.push_back(to_node(e));
      break;
    case Kind::object:
      n.type = Node::Type::object;
      n.members.reserve(v.get_object().size());
      for (const auto& m : v.get_object()) {
        n.members.push_back(Node::Member{std::string(m.key().data(), m.key().size()), to_node(m.value())});
      }
      break;
  }
  return n;
}

// Takes strings by copy and walks the children as it goes. The cut_off marks have no place in a
// Value, so a member whose value was missing comes out as a plain null.
Value to_value(Node&& n) {
  switch (n.type) {
    case Node::Type::null: return Value();
    case Node::Type::boolean: return Value(n.b);
    case Node::Type::int64: return Value(n.i);
    case Node::Type::uint64: return Value(n.u);
    case Node::Type::float64: return Value(n.d);
    case Node::Type::string: return Value(boost::json::string_view(n.str.data(), n.str.size()));
    case Node::Type::array: {
      Array a;
      a.reserve(n.items.size());
      for (auto& e : n.items) a.push_back(to_value(std::move(e)));
      return a;
    }
    case Node::Type::object: {
      Object o;
      o.reserve(n.members.size());
      for (auto& m : n.members) {
        boost::json::string_view key(m.key.data(), m.key.size());
        // The tree may hold a name twice, an Object cannot. The last value wins but keeps the
        // first one's place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        if (auto* existing = o.if_contains(key)) {
          *existing = to_value(std::move(m.value));
        } else {
          o.emplace(key, to_value(std::move(m.value)));
        }
      }
      return o;
    }
  }
  return Value();
}

// Visits the text, items and members of every node without looking at its type, and wipes member
// names as well as values. Numbers and booleans are left as they are.
void wipe_strings(Node& n) noexcept {
  crypto::wipe(n.str);
  for (Node& item : n.items) wipe_strings(item);
  for (Node::Member& member : n.members) {
    crypto::wipe(member.key);
    wipe_strings(member.value);
  }
}

}  // namespace kovra::json
