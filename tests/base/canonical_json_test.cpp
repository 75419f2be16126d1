#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "kovra/base/canonical_json.hpp"

namespace kovra::json {
namespace {

std::string canonical(const Value& v) {
  std::string out;
  auto r = write_canonical(out, v);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out;
}

TEST(CanonicalJson, NumbersInEcmaScriptForm) {
  struct Case {
    std::uint64_t bits;
    const char* text;
  };
  const Case cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(Value(std::bit_cast<double>(c.bits))), c.text) << std::hex << c.bits;
  }
  // Integers become doubles first.
  EXPECT_EQ(canonical(Value(std::uint64_t{18446744073709551615ULL})), "18446744073709552000");
  EXPECT_EQ(canonical(Value(std::int64_t{-9007199254740993})), "-9007199254740992");
  EXPECT_EQ(canonical(Value(1e21)), "1e+21");
  EXPECT_EQ(canonical(Value(1e-7)), "1e-7");
  EXPECT_EQ(canonical(Value(0.000001)), "0.000001");
  EXPECT_EQ(canonical(Value(-0.0)), "0");
}

TEST(CanonicalJson, NonFiniteNumbersFail) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Array a{Value(1), Value(d)};
    std::string out;
    auto r = write_canonical(out, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid float value");
  }
}

TEST(CanonicalJson, SortsMembersByUtf16CodeUnits) {
  auto v = parse(
      "{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\",\"\\ufb33\":\"Hebrew Letter Dalet With "
      "Dagesh\",\"1\":\"One\",\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
      "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(canonical(*v),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin Small Letter O "
            "With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
  // In UTF-8 byte order U+FB33 would come after U+1F600; as UTF-16 the surrogate 0xD83D sorts first.
  EXPECT_LT(compare_utf16("\xf0\x9f\x98\x80", "\xef\xac\xb3"), 0);
  EXPECT_GT(compare_utf16("\xef\xac\xb3", "\xf0\x9f\x98\x80"), 0);
  EXPECT_LT(compare_utf16("a", "ab"), 0);
  EXPECT_EQ(compare_utf16("\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"), 0);
  EXPECT_LT(compare_utf16("\xf0\x9f\x98\x80", "\xf0\x9f\x98\x81"), 0);
}

TEST(CanonicalJson, WholeDocument) {
  auto v = parse(
      "{\"numbers\":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],"
      "\"string\":\"\\u20ac$\\u000F\\u000aA'\\u0042\\u0022\\u005c\\\\\\\"\\/\",\"literals\":[null,true,false]}");
  ASSERT_TRUE(v);
  EXPECT_EQ(canonical(*v),
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

}  // namespace
}  // namespace kovra::json
