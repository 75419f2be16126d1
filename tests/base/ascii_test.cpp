#include <gtest/gtest.h>

#include "kovra/base/ascii.hpp"

namespace kovra::ascii {
namespace {

TEST(Ascii, LowerCasesOnlyAToZ) {
  struct Case {
    std::string_view text;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"@AZ[`az{", "@az[`az{"},              // the neighbours of both letter ranges stay
      {"\xc3\x89" "COLE", "\xc3\x89" "cole"},  // É is no ASCII letter: its bytes stay
      {"\xff" "A", "\xff" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
  EXPECT_TRUE(equals_ignoring_case("LocalHost", "localhost"));
  EXPECT_FALSE(equals_ignoring_case("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equals_ignoring_case("ab", "abc"));
}

TEST(Ascii, HexDigitsOfEitherCase) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xff'}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Ascii, BlankIsSpacesTabsAndLineBreaks) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\f"));
  EXPECT_FALSE(is_blank("\xc2\xa0"));  // the no-break space counts only by the Unicode rule
}

}  // namespace
}  // namespace kovra::ascii
