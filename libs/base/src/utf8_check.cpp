// The UTF-8 check, streaming and in one text.

#include "kovra/base/utf8_check.hpp"

namespace kovra::unicode {
namespace {

// What a byte at a character's start asks of the bytes after it: how many follow (none for a byte
// that cannot start a character), and the range of the first of them.
struct Lead {
  unsigned follow = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};  // overlong
  if (c == 0xED) return {2, 0x80, 0x9F};  // surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};  // overlong
  if (c == 0xF4) return {3, 0x80, 0x8F};  // past U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {};
}

}  // namespace

bool Utf8Check::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (pending_ == 0) {
      if (c < 0x80) continue;
      const Lead lead = lead_of(c);
      if (lead.follow == 0) {
        bad_ = true;
        return false;
      }
      pending_ = lead.follow;
      low_ = lead.low;
      high_ = lead.high;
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

Utf8Scan scan_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(c);
    if (lead.follow == 0) return {false, i, 1};
    for (std::size_t k = 1; k <= lead.follow; ++k) {
      if (i + k >= bytes.size()) return {false, i, std::nullopt};
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < (k == 1 ? lead.low : 0x80) || next > (k == 1 ? lead.high : 0xBF)) return {false, i, k};
    }
    i += lead.follow + 1;
  }
  return {true, bytes.size(), std::nullopt};
}

std::string utf8_fault(std::string_view bytes) {
  const auto scan = scan_utf8(bytes);
  const std::string at = std::to_string(scan.valid_up_to);
  if (scan.error_len) return "invalid utf-8 sequence of " + std::to_string(*scan.error_len) + " bytes from index " + at;
  return "incomplete utf-8 byte sequence from index " + at;
}

}  // namespace kovra::unicode
