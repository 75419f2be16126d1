#pragma once
// Well-formed UTF-8 checked as bytes arrive (no overlong forms, no surrogates, nothing past
// U+10FFFF), so a long input is checked whole without being held whole.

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

}  // namespace kovra::unicode
