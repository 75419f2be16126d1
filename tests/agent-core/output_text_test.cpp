/*
 * Checks the helpers that measure, cut and repair output text. Sizes are compared with what the
 * JSON writer produces, and the indexed lookup with the plain `char_offset`. Characters are
 * counted by their leading bytes, so ill-formed text still has defined counts and offsets.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_core/output_text.hpp"

namespace kovra::agent_core::output_text {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The limit is inclusive: "null" takes 4 bytes, so a limit of 4 yields 4 and a limit of 3 yields
// nothing.
TEST(CompactSize, MatchesTheWriterAndStopsAtTheLimit) {
  const char* const values[] = {
      "null", "true", "false", "0", "-9223372036854775808", "18446744073709551615", "1.5", "-0.0", "1e-7", "1e300",
      R"("q\" b\\ t\t n\n r\r f\f b\b u\u001f del\u007f é 😀")", "[]", "{}", R"([1,[2,[3]],{"a":{"b":[]}}])",
      R"({"k\"ey":"v","":[null,true]})"};
  for (const auto* text : values) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    const auto written = json::to_string(v).size();
    EXPECT_EQ(compact_size(v, written), written);
    EXPECT_FALSE(compact_size(v, written - 1));
  }
}

// The limit of 1000 is far above these lengths, so a refusal can only come from the text, be it a
// value or an object key.
TEST(CompactSize, TextThatIsNotUtf8CannotBeWritten) {
  const std::string bad[] = {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"};
  for (const auto& s : bad) {
    EXPECT_FALSE(compact_size(json::Value(s), 1000));
    json::Object o;
    o[s] = 1;
    EXPECT_FALSE(compact_size(o, 1000));
  }
  EXPECT_TRUE(compact_size(json::Value("\xF4\x8F\xBF\xBF"), 1000));
}

// An offset beyond the last character is the byte length: the last case has one character, and
// offset 2 gives 3. Leading continuation bytes belong to no character and vanish in the repair.
TEST(Characters, CountCutAndRepair) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::size_t offset_of_2;
    std::string repaired;
  };
  const Case cases[] = {
      {"abc", 3, 2, "abc"},
      {"\xC3\xA9\xF0\x9F\x98\x80x", 3, 6, "\xC3\xA9\xF0\x9F\x98\x80x"},
      // Each byte that is not a continuation byte starts a character; an ill-formed character is
      // shown as one U+FFFD, so offsets stay the same.
      {"\xFF\xC3(", 3, 2, "\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"a\x80\x80z", 2, 4, "\xEF\xBF\xBDz"},
      {"\x80\x80z", 1, 3, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(char_count(c.text), c.chars);
    EXPECT_EQ(char_offset(c.text, 2), c.offset_of_2);
    EXPECT_EQ(well_formed(c.text), c.repaired);
    EXPECT_EQ(is_well_formed(c.text), c.text == c.repaired);
  }
  EXPECT_EQ(prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

// Characters of 4, 2 and 1 bytes alternate, so offsets can't be guessed from the count. 9999 lies
// past the end, where both lookups must agree too.
TEST(Characters, IndexFindsOffsetsAcrossItsMarks) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1 ? "\xC3\xA9" : "z");
  const CharIndex index(text);
  EXPECT_EQ(index.chars(), 5000u);
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 3000u, 4999u, 5000u, 9999u}) {
    EXPECT_EQ(index.offset(text, n), char_offset(text, n)) << n;
  }
}

// One character is split across two writes and must count once: 1 + 1 + 2 + 1000 = 1004. The head
// stops after three characters, so "z" is left out.
TEST(HeadSink, CountsEverythingAndKeepsTheHead) {
  HeadSink sink(3);
  sink.write("\xC3\xA9");
  sink.write("\xF0\x9F");
  sink.write("\x98\x80yz");
  sink.write(std::string(1000, 'q'));
  EXPECT_EQ(sink.chars(), 1004u);
  EXPECT_EQ(sink.head(), "\xC3\xA9\xF0\x9F\x98\x80y");
}

}  // namespace
}  // namespace kovra::agent_core::output_text
