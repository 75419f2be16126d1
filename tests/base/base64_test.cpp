#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "kovra/base/base64.hpp"

namespace kovra::base64 {
namespace {

TEST(Base64, EncodesAndDecodesEveryRemainder) {
  const std::string bytes("\x00\x01\xfe\xff\x10\x80 hello", 12);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string text = encode(bytes.substr(0, n));
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = decode_strict(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, bytes.substr(0, n));
    EXPECT_TRUE(check_strict(text));
  }
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodingRefusesAnythingButCanonicalText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Zg", "Invalid input length: 2"},
      {"Zg=", "Invalid input length: 3"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},   // unused bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg=A", "Invalid symbol 65, offset 3."},        // padding then a symbol
      {"Z===", "Invalid symbol 61, offset 1."},        // too much padding
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},    // padding before the end
      {"Zm9v Zg==", "Invalid input length: 9"},
      {"Zm 9", "Invalid symbol 32, offset 2."},        // white space
      {"Zm9v\nZm9v", "Invalid input length: 9"},
      {"Zm9\n", "Invalid symbol 10, offset 3."},
      {"-_8=", "Invalid symbol 45, offset 0."},        // URL-safe alphabet
      {"+_8=", "Invalid symbol 95, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = decode_strict(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, "base64");
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_FALSE(check_strict(c.text));
    auto pieces = decode_strict_pieces(c.text, [](std::string_view) {});
    ASSERT_FALSE(pieces) << c.text;
    EXPECT_EQ(pieces.error().message, c.message) << c.text;
  }
}

// A text decoded in pieces gives the bytes of the whole decoding, cut where the pieces end, and
// refuses a bad symbol far into the text as the whole decoding does.
TEST(Base64, PiecewiseDecodingGivesTheWholeDecodingsBytes) {
  std::string bytes;
  for (std::size_t i = 0; i < 3 * kDecodedPiece + 7; ++i) bytes += static_cast<char>((i * 131) % 251);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kDecodedPiece, kDecodedPiece + 1, bytes.size()}) {
    const std::string text = encode(bytes.substr(0, n));
    std::string joined;
    std::size_t largest = 0;
    ASSERT_TRUE(decode_strict_pieces(text, [&](std::string_view piece) {
      joined += piece;
      largest = std::max(largest, piece.size());
    }));
    EXPECT_EQ(joined, bytes.substr(0, n));
    EXPECT_LE(largest, kDecodedPiece);
  }
  std::string text = encode(bytes);
  text[text.size() / 2] = '*';
  auto whole = decode_strict(text);
  auto pieces = decode_strict_pieces(text, [](std::string_view) {});
  ASSERT_FALSE(whole);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().message, whole.error().message);
}

}  // namespace
}  // namespace kovra::base64
