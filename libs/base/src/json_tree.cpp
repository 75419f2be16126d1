#include <boost/json/basic_parser_impl.hpp>

#include "json_internal.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

namespace {

class TreeHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Node root;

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
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::string;
    if (text_.empty()) {
      n.str.assign(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      n.str = std::move(text_);
      text_.clear();
    }
    add(std::move(n));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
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
  }
  void close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(n));
  }
  void add(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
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

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string number_;
};

}  // namespace

Result<Node> parse_tree(std::string_view text) {
  boost::json::basic_parser<TreeHandler> parser(detail::reader_options());
  KOVRA_TRY_VOID(detail::run_parser(parser, text));
  return std::move(parser.handler().root);
}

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

// ---------------------------------------------------------------------------------------------
// Errors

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
      out += p->key;
    }
  }
  return out;
}

Error read_error(const Path& at, std::string message) {
  message += " at ";
  message += at.str();
  return json_error(std::move(message));
}

namespace {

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
      w.string(n.str.size() > 64 ? std::string_view(n.str).substr(0, 64) : std::string_view(n.str));
      return out;
    }
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  return "value";
}

}  // namespace

Error invalid_type(const Node& n, std::string_view expected, const Path& at) {
  return read_error(at, "invalid type: " + describe(n) + ", expected " + std::string(expected));
}

Error invalid_value(const Node& n, std::string_view expected, const Path& at) {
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
  return read_error(at, "unknown variant `" + std::string(name) + "`, expected one of " + one_of(variants));
}

namespace detail {

Error unknown_field(std::string_view key, std::span<const std::string_view> names, const Path& at) {
  return read_error(at, "unknown field `" + std::string(key) + "`, expected one of " + one_of(names));
}
Error missing_field(std::string_view key, const Path& at) {
  return read_error(at, "missing field `" + std::string(key) + "`");
}
Error duplicate_field(std::string_view key, const Path& at) {
  return read_error(at, "duplicate field `" + std::string(key) + "`");
}
Error invalid_length(std::size_t got, std::string_view record, std::size_t fields, const Path& at) {
  return read_error(at, "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) +
                            " with " + std::to_string(fields) + " elements");
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs of the plain types

Result<void> Codec<std::string>::read(Node& n, std::string& out, const Path& at) {
  if (n.type != Node::Type::string) return invalid_type(n, expected, at);
  out = std::move(n.str);
  return ok();
}
Value Codec<std::string>::to_value(const std::string& v) {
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
  out = json::to_value(std::move(n));
  return ok();
}

}  // namespace kovra::json
