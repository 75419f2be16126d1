#pragma once
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF), checked as bytes
// arrive, so a long input is checked whole without being held whole; or scanned in one text, to
// say where it stops being well-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::unicode {

class Utf8Check {
 public:
  // False from the first ill-formed byte on.
  bool feed(std::string_view bytes);
  // Whether the bytes fed so far end on a character boundary.
  bool finish() const { return !bad_ && pending_ == 0; }

 private:
  unsigned pending_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
  bool bad_ = false;
};

// A text's well-formed start, in the terms of a streaming decoder: the bytes before `valid_up_to`
// are whole characters; at a fault, `error_len` is how many bytes the decoder gives up on there
// (one to three), nothing when the text merely ends inside a character.
struct Utf8Scan {
  bool valid = true;
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
Utf8Scan scan_utf8(std::string_view bytes);

// Where the first fault of `bytes` is, in the decoder's words: "invalid utf-8 sequence of 1 bytes
// from index 4", or "incomplete utf-8 byte sequence from index 4" when the text ends inside a
// character.
std::string utf8_fault(std::string_view bytes);

}  // namespace kovra::unicode
