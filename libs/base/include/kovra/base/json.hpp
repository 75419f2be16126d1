#pragma once
// JSON values, the strict reader and the byte-exact writers.
//
// Values are Boost.JSON values: objects keep insertion order, integers stay exact over the full
// signed and unsigned 64-bit range, and object::erase moves the last member into the erased
// member's place (stored projections rely on that order). Boost's own serializer is never used
// for stored or hashed bytes: it writes doubles as "1.5E0".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kovra/base/result.hpp"

namespace kovra::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;
using Kind = boost::json::kind;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Where written bytes go: a growable buffer or a digest state.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
  // A sink backed by a plain string lets the writer append without a staging buffer.
  virtual std::string* direct_string() { return nullptr; }
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  void write(std::string_view bytes) override { out_->append(bytes); }
  std::string* direct_string() override { return out_; }

 private:
  std::string* out_;
};

// Counts the bytes written without keeping them: the length of a text that is never built.
class CountingSink final : public Sink {
 public:
  void write(std::string_view bytes) override { count_ += bytes.size(); }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// The compact writer: no white space; strings escape exactly \" \\ \b \t \n \f \r and other
// characters below 0x20 as \u00xx (lowercase), everything else raw; integers in plain decimal;
// doubles in the shortest form that reads back to the same double (see format_double).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}
  explicit Writer(Sink& sink) : out_(sink.direct_string()), sink_(&sink) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { flush(); }

  void raw(std::string_view bytes);
  void raw(char c);
  void string(std::string_view text);  // quoted and escaped
  void escaped(std::string_view text);  // escaped, without the quotes
  void key(std::string_view name);     // quoted name and ':'
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void boolean(bool v) { raw(v ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  void value(const Value& v);
  void flush();

 private:
  static constexpr std::size_t kBufferSize = 8192;
  std::string* out_ = nullptr;
  Sink* sink_ = nullptr;
  std::size_t len_ = 0;
  char buf_[kBufferSize];
};

// The length of `text` once the compact writer has escaped it as the contents of a string (the
// quotes not counted).
std::size_t escaped_size(std::string_view text);

// Reads one JSON value: strict RFC 8259 text, valid UTF-8 (no lone surrogates), nesting up to
// kMaxDepth, only white space after the value, exact 64-bit integers and correctly rounded doubles.
// An object member given twice keeps the last value at the first one's place.
Result<Value> parse(std::string_view text);

// Reads a document compiled into the program. One that does not parse is a broken build: the
// process stops with "<name>: <reader's error>" on stderr.
Value parse_embedded(std::string_view text, std::string_view name);

// A copy of the member `name` of `object`, or null when it has none.
Value member_or_null(const Object& object, std::string_view name);

// The member `name` of `value` when it is an object that holds one, else null.
inline const Value* member(const Value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

// The member `name` of `value` when it is an object that holds one, else a null that lives as long
// as the program: read members by name where a missing one reads as null.
const Value& member_or_null_ref(const Value& value, std::string_view name);

// The value when it is an integer of at least zero, signed or unsigned; nothing for a missing value,
// a double (a whole one too) or anything else.
inline std::optional<std::uint64_t> non_negative(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Compact text of a value.
void write(Sink& sink, const Value& v);
std::string to_string(const Value& v);

// Pretty text: two-space indent, "name": value, empty containers as {} and [], final newline.
std::string to_pretty_string(const Value& v);

// Shortest round-trip text of a double, laid out by its decimal exponent kk
// (10^(kk-1) <= |v| < 10^kk): a whole value with kk <= 16 as digits, zeros and ".0"; otherwise
// 0 < kk <= 16 as a plain decimal; -5 < kk <= 0 as "0." zeros digits; anything else in exponent
// form without a plus sign ("1e16", "1.5e-7"). Negative zero is "-0.0"; non-finite values are
// written as null. `out` must hold at least 32 bytes; returns the length.
std::size_t format_double(double v, char* out);

// The JSON reader's error.
Error json_error(std::string message);
inline constexpr std::string_view kErrorCode = "json";

}  // namespace kovra::json
