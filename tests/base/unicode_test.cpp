#include <gtest/gtest.h>

#include "kovra/base/unicode.hpp"

namespace kovra::unicode {
namespace {

TEST(Unicode, TrimsWhiteSpacePropertyOnly) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0 a b \xe2\x80\x83\xe2\x80\xa8\xe3\x80\x80", "a b"},  // NEL, NBSP, EM SPACE, LS, ideographic
      {"\xe2\x80\x8b" "a" "\xe2\x80\x8b", "\xe2\x80\x8b" "a" "\xe2\x80\x8b"},        // zero-width space is not White_Space
      {"\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},                                    // nor is the byte order mark
      {" \xff ", "\xff"},                                                       // invalid bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_TRUE(is_blank("\xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));
}

TEST(Unicode, CountsScalarValuesAndCutsOnTheirBoundaries) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("\xff\xfe"), 2u);
  EXPECT_EQ(prefix_bytes(text, 0), 0u);
  EXPECT_EQ(prefix_bytes(text, 2), 3u);
  EXPECT_EQ(prefix_bytes(text, 4), 10u);
  EXPECT_EQ(prefix_bytes(text, 99), text.size());
  std::size_t i = 3;
  EXPECT_EQ(next(text, i), U'\u20ac');
  EXPECT_EQ(i, 6u);
  std::string out;
  append(out, U'\U0001F600');
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(Unicode, RootLocaleCaseMappingAndNfc) {
  EXPECT_EQ(to_lower("ÉCOLE İSTANBUL ΣΑΣ"), "école i̇stanbul σας");  // full mapping, final sigma
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(nfc("e\xcc\x81"), "\xc3\xa9");
  EXPECT_EQ(nfc("\xc3\xa9"), "\xc3\xa9");
  EXPECT_TRUE(is_uppercase(U'É'));
  EXPECT_TRUE(is_lowercase(U'ß'));
  EXPECT_FALSE(is_uppercase(U'1'));
}

}  // namespace
}  // namespace kovra::unicode
