#include <gtest/gtest.h>

#include "kovra/base/unicode.hpp"
#include "kovra/base/utf8_check.hpp"

namespace kovra::unicode {
namespace {

// The scan, the whole-text check and the streaming check fed a byte at a time must agree.
TEST(Utf8Check, ScanAndStreamAgreeOnWhereTheTextStopsBeingWellFormed) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", 0, {}, true},
      {"every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, {}, true},
      {"last scalar", "\xf4\x8f\xbf\xbf", 4, {}, true},
      {"continuation first", "a\x80", 1, 1, false},
      {"overlong two bytes", "\xc0\x80", 0, 1, false},
      {"overlong three bytes", "\xe0\x80\x80", 0, 1, false},
      {"surrogate", "ab\xed\xa0\x80", 2, 1, false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 1, false},
      {"no lead byte", "\xf5\x80\x80\x80", 0, 1, false},
      {"second continuation bad", "\xe2\x82\x28", 0, 2, false},
      {"third continuation bad", "\xf0\x9f\x98\x28", 0, 3, false},
      {"cut at the end", "ok\xe2\x82", 2, {}, false},
  };
  for (const auto& c : cases) {
    const Utf8Scan scan = scan_utf8(c.bytes);
    EXPECT_EQ(scan.valid, c.valid) << c.name;
    EXPECT_EQ(scan.valid_up_to, c.valid_up_to) << c.name;
    EXPECT_EQ(scan.error_len, c.error_len) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    Utf8Check stream;
    bool fed = true;
    for (char byte : c.bytes) fed = stream.feed(std::string_view(&byte, 1)) && fed;
    EXPECT_EQ(fed && stream.finish(), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace kovra::unicode
