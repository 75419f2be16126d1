/*
 * Counts, cuts, repairs and measures UTF-8 text, treating each byte that is not a continuation
 * byte as the start of one character. Cutting turns a character number into a byte offset and then
 * repairs the piece. Measuring walks a JSON value and adds up its compact length without writing
 * it, giving up once a limit is passed. CharIndex speeds up repeated offset lookups in one text,
 * and HeadSink keeps the first characters of a stream while counting them all.
 */
#include "kovra/agent_core/output_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>

namespace kovra::agent_core::output_text {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t count_starts(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) n += is_continuation(b) ? 0 : 1;
  return n;
}

// Length of the well-formed scalar starting at `i`, or 0 when the bytes there are ill-formed.
std::size_t scalar_length(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = s[i];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0, C1 and F5 to FF fall through to 0: the first two could only begin overlong forms, the
  // others lie beyond U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // The second byte's range narrows for some leads: after E0 or F0 a lower one would be
    // overlong, after F4 a higher one would pass U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This must come before the reads below, since a sequence cut off by the end of the text would
  // be read past its end.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_continuation(s[i + k])) return 0;
  }
  return len;
}

// Compact-size measurement with an early stop. `used` is the running size; false once it passed
// `limit` or met text that cannot be written.
class Measure {
 public:
  explicit Measure(std::size_t limit) : limit_(limit) {}

  bool value(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::null:
        return add(4);
      case json::Kind::bool_:
        return add(v.get_bool() ? 4 : 5);
      case json::Kind::int64: {
        char buf[32];
        std::int64_t x = v.get_int64();
        auto res = std::to_chars(buf, buf + sizeof buf, x);
        return add(static_cast<std::size_t>(res.ptr - buf));
      }
      case json::Kind::uint64: {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        return add(static_cast<std::size_t>(res.ptr - buf));
      }
      case json::Kind::double_: {
        char buf[40];
        return add(json::format_double(v.get_double(), buf));
      }
      case json::Kind::string:
        return string(v.get_string());
      case json::Kind::array:
        return array(v.get_array());
      case json::Kind::object:
        return object(v.get_object());
    }
    return false;
  }

  // Two braces, then for each member its key, a colon and its value, with a comma before all but
  // the first: {"a":1} is 2 + 3 + 1 + 1 = 7.
  bool object(const json::Object& o) {
    if (!add(2)) return false;
    bool first = true;
    for (const auto& m : o) {
      if (!first && !add(1)) return false;
      first = false;
      if (!string(m.key()) || !add(1) || !value(m.value())) return false;
    }
    return true;
  }

  bool array(const json::Array& a) {
    if (!add(2)) return false;
    // Commas are charged before the elements are visited, so a long array can fail early; the
    // empty check keeps size() - 1 from wrapping.
    if (!a.empty() && !add(a.size() - 1)) return false;
    for (const auto& e : a) {
      if (!value(e)) return false;
    }
    return true;
  }

  bool string(std::string_view s) {
    // Quotes and raw bytes are charged before the scan, so a string that is too long is refused
    // without being read.
    if (!add(2 + s.size())) return false;
    std::size_t extra = 0;
    for (unsigned char c : s) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        extra += 1;
      } else if (c < 0x20) {
        extra += 5;
      }
    }
    return add(extra) && is_well_formed(s);
  }

  std::size_t used() const { return used_; }

 private:
  bool add(std::size_t n) {
    // used_ never exceeds limit_, so the subtraction cannot wrap, and a size exactly at the limit
    // still passes.
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }

  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace

std::size_t char_count(std::string_view text) { return count_starts(text); }

// Byte offset where character n (from 0) starts, or the text's size when there are n characters or
// fewer. In "aéb", n = 2 gives 3, because é takes two bytes.
std::size_t char_offset(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == n) return i;
    ++seen;
  }
  return text.size();
}

bool is_well_formed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size()) break;
    std::size_t len = scalar_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Stray continuation bytes at the front are dropped; after that, each start byte with its
// continuation bytes is either copied whole or replaced by one U+FFFD. The result therefore has
// the same char_count as the input.
std::string well_formed(std::string_view text) {
  if (is_well_formed(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    if (scalar_length(text, i) == end - i) {
      out.append(text.substr(i, end - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = end;
  }
  return out;
}

std::string prefix(std::string_view text, std::size_t n) { return well_formed(text.substr(0, char_offset(text, n))); }

// An empty result means either that the size passes `limit` or that some string or key is not
// well-formed UTF-8; the two are not told apart.
std::optional<std::size_t> compact_size(const json::Value& value, std::size_t limit) {
  Measure m(limit);
  if (!m.value(value)) return std::nullopt;
  return m.used();
}

std::optional<std::size_t> compact_size(const json::Object& value, std::size_t limit) {
  Measure m(limit);
  if (!m.object(value)) return std::nullopt;
  return m.used();
}

CharIndex::CharIndex(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (chars_ % kStride == 0) marks_.push_back(i);
    ++chars_;
  }
}

// Jumps to the nearest mark at or before character n and scans fewer than kStride characters from
// there. `text` must be the text the index was built from, as only offsets are stored. The first
// check also keeps marks_ from being read out of range.
std::size_t CharIndex::offset(std::string_view text, std::size_t n) const {
  if (n >= chars_) return text.size();
  const std::size_t mark = n / kStride;
  const std::size_t from = marks_[mark];
  return from + char_offset(text.substr(from), n - mark * kStride);
}

void HeadSink::write(std::string_view bytes) {
  std::size_t i = 0;
  // While the head is still being filled, keep bytes up to the start of character `keep_`.
  for (; i < bytes.size() && chars_ <= keep_; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(b)) ++chars_;
    // The start of one character too many raises chars_ past keep_, so it is not stored and the
    // loop ends. Continuation bytes of the last kept character still pass, even when they arrive
    // in a later write.
    if (chars_ <= keep_) head_.push_back(static_cast<char>(b));
  }
  chars_ += count_starts(bytes.substr(i));
}

}  // namespace kovra::agent_core::output_text
