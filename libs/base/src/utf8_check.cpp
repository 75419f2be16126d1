// The streaming UTF-8 check.

#include "kovra/base/utf8_check.hpp"

namespace kovra::unicode {

bool Utf8Check::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (pending_ == 0) {
      if (c < 0x80) continue;
      low_ = 0x80;
      high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        pending_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        pending_ = 2;
        if (c == 0xE0) low_ = 0xA0;   // overlong
        if (c == 0xED) high_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        pending_ = 3;
        if (c == 0xF0) low_ = 0x90;   // overlong
        if (c == 0xF4) high_ = 0x8F;  // past U+10FFFF
      } else {
        bad_ = true;
      }
      if (bad_) return false;
      continue;
    }
    if (c < low_ || c > high_) {
      bad_ = true;
      return false;
    }
    low_ = 0x80;
    high_ = 0xBF;
    --pending_;
  }
  return !bad_;
}

}  // namespace kovra::unicode
