#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, RefusesMalformedTextWithTheReadersError) {
  const std::string cases[] = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,2",
      "\"abc",
      "tru",
      "{\"a\" 1}",
      "[1] x",
      "{} {}",
      "// comment\n1",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "\"\\ud800\"",              // lone leading surrogate
      "\"\\udc00\"",              // lone trailing surrogate
      "\"\\ud800\\u0041\"",       // leading surrogate followed by a non-surrogate
      "\"\xff\"",                 // invalid UTF-8 byte
      "\"\xc3\"",                 // truncated sequence
      "\"\xed\xa0\x80\"",         // surrogate encoded in UTF-8
      "\"\xc0\xaf\"",             // overlong encoding
      "\"a\x01\"",                // raw control character
      "\"\\x\"",                  // unknown escape
      "[\"\\u12\"]",              // short \u escape
      nested(kMaxDepth + 1),
  };
  for (const auto& text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().code, "json") << text;
    EXPECT_FALSE(v.error().message.empty());
    auto n = parse_tree(text);
    ASSERT_FALSE(n) << text;
    EXPECT_EQ(n.error().code, "json");
  }
}

TEST(JsonReader, AcceptsDepthUpToTheLimitAndWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  EXPECT_TRUE(parse_tree(nested(kMaxDepth)));
  auto v = parse(" \t\r\n{\"a\":[1]} \n");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), "{\"a\":[1]}");
}

TEST(JsonReader, KeepsIntegersExactAndReadsDoublesCorrectlyRounded) {
  struct Case {
    const char* text;
    const char* written;
    Kind kind;
  };
  const Case cases[] = {
      {"9223372036854775807", "9223372036854775807", Kind::int64},
      {"-9223372036854775808", "-9223372036854775808", Kind::int64},
      {"18446744073709551615", "18446744073709551615", Kind::uint64},
      {"18446744073709551616", "1.8446744073709552e19", Kind::double_},
      {"-0", "-0.0", Kind::double_},
      {"-0.0", "-0.0", Kind::double_},
      {"1.0", "1.0", Kind::double_},
      {"1e0", "1.0", Kind::double_},
      {"1E2", "100.0", Kind::double_},
      {"0.1", "0.1", Kind::double_},
      // A classic hard case just below the smallest normal double.
      {"2.2250738585072011e-308", "2.225073858507201e-308", Kind::double_},
      {"9007199254740993", "9007199254740993", Kind::int64},
      {"9007199254740993.0", "9007199254740992.0", Kind::double_},
      {"1e-400", "0.0", Kind::double_},
      {"123456789.123456789e-5", "1234.567891234568", Kind::double_},
      {"0.30000000000000004", "0.30000000000000004", Kind::double_},
      // Boost 1.81 reads these one unit in the last place off.
      {"1.3927926388013963e-143", "1.3927926388013963e-143", Kind::double_},
      {"5.409760742964738e+124", "5.409760742964738e124", Kind::double_},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(*v), c.written) << c.text;
    // The record tree reads numbers the same way.
    auto n = parse_tree(c.text);
    ASSERT_TRUE(n);
    EXPECT_EQ(to_string(to_value(std::move(*n))), c.written) << c.text;
  }
}

TEST(JsonReader, MemberGivenTwiceKeepsLastValueAtFirstPlace) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"a":3,"b":2})");
  // The record tree sees both, and turns into the same free-form value.
  auto n = parse_tree(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(to_string(to_value(std::move(*n))), R"({"a":3,"b":2})");
}

TEST(JsonReader, KeepsMemberOrderAndLongStringsSplitAnywhere) {
  std::string big(100000, 'x');
  big[50000] = '\n';
  std::string text = "{\"z\":1,\"a\":\"" + big.substr(0, 50000) + "\\n" + big.substr(50001) + "\",\"m\":null}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin()->key(), "z");
  EXPECT_EQ(std::string(o.at("a").get_string()), big);
  EXPECT_EQ(to_string(*v), text);
}

TEST(JsonValue, EraseMovesTheLastMemberIntoTheErasedPlace) {
  auto v = parse(R"({"observation_id":"o","elements":[],"url":"u","title":"t"})");
  ASSERT_TRUE(v);
  auto& o = v->as_object();
  o.erase("elements");
  EXPECT_EQ(to_string(*v), R"({"observation_id":"o","title":"t","url":"u"})");
  o.erase("observation_id");
  EXPECT_EQ(to_string(*v), R"({"url":"u","title":"t"})");
  o.erase("title");
  EXPECT_EQ(to_string(*v), R"({"url":"u"})");
}

}  // namespace
}  // namespace kovra::json
