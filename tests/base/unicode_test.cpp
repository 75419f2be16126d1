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
      {"\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "a"
       "\xe2\x80\x8b"},  // zero-width space is not White_Space
      {"\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},               // nor is the byte order mark
      {" \xff ", "\xff"},  // invalid bytes stay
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
  EXPECT_EQ(nfc("e\xcc\x81").value(), "\xc3\xa9");
  EXPECT_EQ(nfc("\xc3\xa9").value(), "\xc3\xa9");
  EXPECT_TRUE(is_uppercase(U'É'));
  EXPECT_TRUE(is_lowercase(U'ß'));
  EXPECT_FALSE(is_uppercase(U'1'));
}

TEST(Unicode, IllFormedBytesCountOneEach) {
  struct Case {
    std::string_view text;
    std::size_t scalars;
  };
  const Case cases[] = {
      {"\xe2\x82" "A", 3},           // truncated three-byte sequence before a letter
      {"\xe2\x82", 2},               // ... at the end
      {"\xf0\x9f\x98" "A", 4},       // truncated four-byte sequence
      {"\xed\xa0\x80", 3},           // encoded surrogate
      {"\xc0\xaf", 2},               // overlong
      {"\xe2\x82\xac", 1},           // a whole euro sign
      {"\xef\xbf\xbd", 1},           // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << ::testing::PrintToString(std::string(c.text));
    std::size_t i = 0;
    const char32_t first = next(c.text, i);
    if (c.scalars == 1) continue;
    EXPECT_EQ(first, U'\uFFFD');
    EXPECT_EQ(i, 1u);
  }
  EXPECT_EQ(prefix_bytes("\xe2\x82" "A", 2), 2u);
}

// Counted piece by piece, cut at every place (inside sequences, well-formed or not), a text counts
// as it does whole.
TEST(Unicode, ScalarsCountedInPiecesCountAsTheWholeText) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\xe2\x82" "A\xf0\x9f\x98\xed\xa0\x80\xc0\xaf\xff";
  const std::size_t whole = count_scalars(text);
  for (std::size_t size = 1; size <= text.size(); ++size) {
    ScalarCount count;
    for (std::size_t at = 0; at < text.size(); at += size) count.feed(std::string_view(text).substr(at, size));
    EXPECT_EQ(count.finish(), whole) << "pieces of " << size;
  }
  EXPECT_EQ(ScalarCount().finish(), 0u);
}

TEST(Unicode, MappingsKeepIllFormedBytes) {
  EXPECT_EQ(to_lower("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(to_upper("\xe2\x82" "a"), "\xe2\x82" "A");
  EXPECT_EQ(nfc("e\xcc\x81\xff" "e\xcc\x81").value(), "\xc3\xa9\xff\xc3\xa9");
}

// Long texts are mapped in pieces; the cuts must not change the result wherever a cut can be
// placed outside the mapping's context (between words for case, before a starter for NFC).
TEST(Unicode, MappingInPiecesMatchesMappingAtOnce) {
  using detail::Mapping;
  struct Case {
    Mapping mapping;
    std::string_view text;
  };
  const Case cases[] = {
      {Mapping::lower, "ΣΑΣ.Σ ΟΔΟΣ ΑΣ' Σ"},  // final sigma decided across '.' and '\''
      {Mapping::lower, "ÉCOLE İSTANBUL"},
      {Mapping::upper, "straße ﬃ ΐ"},
      {Mapping::nfc, "e\xcc\x81 a\xcc\xa7\xcc\x81 \xe1\x84\x80\xe1\x85\xa1 \xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"},
  };
  for (const auto& c : cases) {
    auto at_once = detail::map_in_pieces(c.text, c.mapping, c.text.size());
    ASSERT_TRUE(at_once.has_value());
    for (std::size_t piece = 10; piece < c.text.size(); ++piece) {
      auto mapped = detail::map_in_pieces(c.text, c.mapping, piece);
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(*mapped, *at_once) << c.text << " in pieces of " << piece;
    }
  }
  EXPECT_EQ(to_lower("ΣΑΣ.Σ Σ"), "σασ.ς σ");
}

}  // namespace
}  // namespace kovra::unicode
