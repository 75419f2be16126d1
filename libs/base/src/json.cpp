#include "kovra/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "json_internal.hpp"

namespace kovra::json {

Error json_error(std::string message) { return Error::coded(kErrorCode, std::move(message)); }

namespace detail {

boost::json::parse_options reader_options() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  return opts;
}

bool read_double(std::string_view text, double& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && ptr == text.data() + text.size()) return true;
  // Out of range: an underflow reads as (signed) zero or a subnormal, an overflow is refused.
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

std::string at_position(std::string_view what, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string out(what);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::flush() {
  if (len_ != 0 && sink_ != nullptr) sink_->write(std::string_view(buf_, len_));
  len_ = 0;
}

void Writer::raw(std::string_view bytes) {
  if (out_ != nullptr) {
    out_->append(bytes);
    return;
  }
  if (bytes.size() > kBufferSize - len_) {
    flush();
    if (bytes.size() >= kBufferSize / 2) {
      sink_->write(bytes);
      return;
    }
  }
  std::memcpy(buf_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void Writer::raw(char c) {
  if (out_ != nullptr) {
    out_->push_back(c);
    return;
  }
  if (len_ == kBufferSize) flush();
  buf_[len_++] = c;
}

namespace {

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether some byte of the eight needs an escape.
inline bool word_needs_escape(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t below = (w - ones * 0x20) & ~w & highs;  // some byte < 0x20
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (below | quote | backslash) != 0;
}

// Index of the first byte that needs an escape, scanning eight bytes at a time.
std::size_t clean_run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n && !word_needs_escape(p + i)) i += 8;
  while (i < n && !needs_escape(p[i])) ++i;
  return i;
}

std::size_t escape_length(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: return 6;
  }
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = clean_run(p + i, n - i);
    size += run;
    i += run;
    if (i == n) break;
    size += escape_length(p[i++]);
  }
  return size;
}

void Writer::string(std::string_view text) {
  raw('"');
  escaped(text);
  raw('"');
}

void Writer::escaped(std::string_view text) {
  // Short clean runs and escapes gather in a local buffer: text that is itself JSON has a quote
  // every few bytes, and a call into the output for each piece would cost more than the copying.
  // A long clean run goes out as it stands.
  constexpr std::size_t kLocal = 1024;
  constexpr std::size_t kLongRun = 256;
  // What one pass can add at most: a clean run just short of a long one, then a word of bytes
  // each written as a six-byte \u escape.
  constexpr std::size_t kWidestPass = kLongRun - 8 + 8 * 6;
  static_assert(kWidestPass < kLocal);
  char local[kLocal];
  std::size_t used = 0;
  const auto flush_local = [&] {
    if (used != 0) raw(std::string_view(local, used));
    used = 0;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (used > kLocal - kWidestPass) flush_local();
    const std::size_t start = i;
    while (i + 8 <= n && i - start < kLongRun && !word_needs_escape(p + i)) {
      std::memcpy(local + used, p + i, 8);
      used += 8;
      i += 8;
    }
    if (i - start >= kLongRun) {
      used -= i - start;
      i += clean_run(p + i, n - i);
      flush_local();
      raw(text.substr(start, i - start));
      continue;
    }
    // The word that holds a byte to escape, or the last few bytes, one at a time.
    const std::size_t end = std::min(i + 8, n);
    for (; i < end; ++i) {
      const unsigned char c = p[i];
      if (!needs_escape(c)) {
        local[used++] = static_cast<char>(c);
        continue;
      }
      char* out = local + used;
      out[0] = '\\';
      switch (c) {
        case '"': out[1] = '"'; used += 2; break;
        case '\\': out[1] = '\\'; used += 2; break;
        case '\b': out[1] = 'b'; used += 2; break;
        case '\t': out[1] = 't'; used += 2; break;
        case '\n': out[1] = 'n'; used += 2; break;
        case '\f': out[1] = 'f'; used += 2; break;
        case '\r': out[1] = 'r'; used += 2; break;
        default: {
          static constexpr char hex[] = "0123456789abcdef";
          out[1] = 'u';
          out[2] = '0';
          out[3] = '0';
          out[4] = hex[c >> 4];
          out[5] = hex[c & 0xf];
          used += 6;
        }
      }
    }
  }
  flush_local();
}

void Writer::key(std::string_view name) {
  string(name);
  raw(':');
}

void Writer::u64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::f64(double v) {
  char buf[40];
  raw(std::string_view(buf, format_double(v, buf)));
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); break;
    case Kind::bool_: boolean(v.get_bool()); break;
    case Kind::int64: i64(v.get_int64()); break;
    case Kind::uint64: u64(v.get_uint64()); break;
    case Kind::double_: f64(v.get_double()); break;
    case Kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      break;
    }
    case Kind::array: {
      raw('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) raw(',');
        first = false;
        value(e);
      }
      raw(']');
      break;
    }
    case Kind::object: {
      raw('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) raw(',');
        first = false;
        key(std::string_view(m.key().data(), m.key().size()));
        value(m.value());
      }
      raw('}');
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::size_t format_double(double v, char* out) {
  char* p = out;
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return 4;
  }
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // Shortest round-trip digits and their exponent, from the scientific form "d.ddde-XX".
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char digits[24];
  int length = 0;
  const char* s = sci;
  for (; s < r.ptr && *s != 'e'; ++s) {
    if (*s != '.') digits[length++] = *s;
  }
  int exp10 = 0;
  std::from_chars(s + 1 + (s[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;  // v = digits * 10^k

  if (k >= 0 && kk <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
    std::memset(p, '0', static_cast<std::size_t>(k));
    p += k;
    *p++ = '.';
    *p++ = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(kk));
    p += kk;
    *p++ = '.';
    std::memcpy(p, digits + kk, static_cast<std::size_t>(length - kk));
    p += length - kk;
  } else if (kk > -5 && kk <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-kk));
    p += -kk;
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
      p += length - 1;
    }
    *p++ = 'e';
    auto e = std::to_chars(p, p + 8, kk - 1);
    p = e.ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// ---------------------------------------------------------------------------------------------
// Reading free-form values

namespace {

class ValueHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ValueHandler() { stack_.reset(); }
  Value release() { return stack_.release(); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    // "-0" is a negative zero, not the integer 0.
    if (i == 0 && (number_.empty() ? s.starts_with('-') : number_[0] == '-')) {
      stack_.push_double(-0.0);
    } else {
      stack_.push_int64(i);
    }
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    stack_.push_uint64(u);
    number_.clear();
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    if (!detail::read_double(number_, d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return false; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return false; }

 private:
  boost::json::value_stack stack_;
  std::string number_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
  boost::json::basic_parser<ValueHandler> parser(detail::reader_options());
  KOVRA_TRY_VOID(detail::run_parser(parser, text));
  return parser.handler().release();
}

Value parse_embedded(std::string_view text, std::string_view name) {
  auto parsed = parse(text);
  if (!parsed) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), parsed.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

// ---------------------------------------------------------------------------------------------
// Writing whole values

void write(Sink& sink, const Value& v) {
  Writer w(sink);
  w.value(v);
}

Value member_or_null(const Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr ? *value : Value(nullptr);
}

const Value& member_or_null_ref(const Value& value, std::string_view name) {
  static const Value null_value;
  const auto* found = member(value, name);
  return found != nullptr ? *found : null_value;
}

std::string to_string(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

namespace {

void write_pretty(Writer& w, const Value& v, std::size_t depth) {
  auto newline = [&](std::size_t d) {
    w.raw('\n');
    for (std::size_t i = 0; i < d; ++i) w.raw(std::string_view("  "));
  };
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) return w.raw(std::string_view("[]"));
    w.raw('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) w.raw(',');
      first = false;
      newline(depth + 1);
      write_pretty(w, e, depth + 1);
    }
    newline(depth);
    w.raw(']');
  } else if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) return w.raw(std::string_view("{}"));
    w.raw('{');
    bool first = true;
    for (const auto& m : o) {
      if (!first) w.raw(',');
      first = false;
      newline(depth + 1);
      w.string(std::string_view(m.key().data(), m.key().size()));
      w.raw(std::string_view(": "));
      write_pretty(w, m.value(), depth + 1);
    }
    newline(depth);
    w.raw('}');
  } else {
    w.value(v);
  }
}

}  // namespace

std::string to_pretty_string(const Value& v) {
  std::string out;
  {
    Writer w(out);
    write_pretty(w, v, 0);
    w.raw('\n');
  }
  return out;
}

}  // namespace kovra::json
