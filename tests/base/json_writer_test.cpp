#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "kovra/base/json.hpp"
#include "kovra/base/json_codec.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/shared_text.hpp"

using kovra::Sha256;
using kovra::sha256_hex;

namespace kovra::json {
namespace {

std::string fmt(double v) {
  char buf[40];
  return std::string(buf, format_double(v, buf));
}

TEST(FormatDouble, LaysOutShortestDigitsByDecimalExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e21, "1e21"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace kovra::json

namespace kovra::json {
namespace {

TEST(CompactWriter, EscapesExactlyTheRequiredCharacters) {
  Object o;
  o["k\"\\"] = "q\" b\\ t\t n\n r\r f\f bs\b u1f\x1f nul" + std::string(1, '\0') +
               " slash/ del\x7f é 😀 \xe2\x80\xa8";
  EXPECT_EQ(to_string(o),
            "{\"k\\\"\\\\\":\"q\\\" b\\\\ t\\t n\\n r\\r f\\f bs\\b u1f\\u001f nul\\u0000"
            " slash/ del\x7f é 😀 \xe2\x80\xa8\"}");
}

// The escaper gathers short pieces in a buffer of its own and writes long clean runs directly:
// clean runs of every length around those bounds, between escapes of each kind, written into a
// string and into a sink, must read as a byte-at-a-time escaper writes them.
TEST(CompactWriter, EscapesLikeAByteAtATimeWriterAcrossRunLengths) {
  const auto reference = [](std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  };
  const std::string specials = std::string("\"\\\b\t\n\f\r\x01\x1f") + std::string(1, '\0');
  std::string text;
  std::size_t k = 0;
  for (std::size_t run :
       {0u, 1u, 7u, 8u, 9u, 15u, 16u, 255u, 256u, 257u, 263u, 264u, 700u, 1000u, 1017u, 1024u, 3000u}) {
    for (std::size_t i = 0; i < run; ++i) text += static_cast<char>('a' + (i % 26));
    text += specials[k++ % specials.size()];
    text += specials[k++ % specials.size()];
  }
  // The widest a pass can add to a nearly full buffer: a clean run just short of a long one, then
  // a word of bytes written as \u escapes. After a long run the buffer is empty; fourteen such
  // words and one after two clean words fill it to 736, below the flush.
  const std::string word(8, '\x01');
  text += std::string(300, 'y');
  for (int i = 0; i < 14; ++i) text += word;
  text += std::string(16, 'c') + word + std::string(248, 'c') + word;
  text += std::string(300, 'z');  // ends on a long clean run
  std::string direct;
  {
    Writer w(direct);
    w.escaped(text);
  }
  EXPECT_EQ(direct, reference(text));
  {
    Sha256 hash;
    Writer w(hash);
    w.escaped(text);
    w.flush();
    EXPECT_EQ(hash.finish_hex(), sha256_hex(reference(text)));
  }
  EXPECT_EQ(escaped_size(text), reference(text).size());
}

TEST(CompactWriter, WritesValuesWithoutWhiteSpaceInStoredOrder) {
  auto v = parse(R"( { "b" : [ 1 , -2 , 3.5 , true , false , null , { } , [ ] ] , "a" : 18446744073709551615 } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"b":[1,-2,3.5,true,false,null,{},[]],"a":18446744073709551615})");
}

TEST(CompactWriter, HashSinkSeesExactlyTheBufferBytes) {
  // Strings longer than the writer's staging buffer, with escapes on both sides of its boundary.
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 8191u, 8192u, 8193u, 20000u, 1u << 20}) {
    std::string s(size, 'a');
    for (std::size_t i = 0; i < size; i += 4093) s[i] = '\n';
    Array a;
    a.push_back(Value(boost::json::string_view(s.data(), s.size())));
    a.push_back(1.5);
    a.push_back(Value(boost::json::string_view(s.data(), s.size() / 2)));
    std::string text = to_string(a);
    Sha256 hash;
    write(hash, a);
    EXPECT_EQ(hash.finish_hex(), sha256_hex(text)) << size;
    auto back = parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(a));
  }
}

TEST(CompactWriter, SharedTextIsWrittenAsItsString) {
  // Base64 goes to the sink as it is; anything else is escaped like any string.
  for (const std::string& text : {std::string(), std::string("QUJDRA=="), std::string(9000, 'Q'),
                                 std::string("q\" b\\ n\n u1f\x1f é 😀"), std::string(1, '\0')}) {
    const SharedText shared(text);
    std::string expected;
    Writer(expected).string(text);
    std::string written;
    {
      Writer w(written);
      Codec<SharedText>::write(w, shared);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(shared.escaped_size(), expected.size() - 2);
    EXPECT_EQ(shared.escaped_size(), escaped_size(text));
    Sha256 hash;
    Writer(hash).string(text);
    Sha256 hashed;
    {
      Writer w(hashed);
      Codec<SharedText>::write(w, shared);
    }
    EXPECT_EQ(hashed.finish_hex(), hash.finish_hex());
    const SharedText copy = shared;
    EXPECT_EQ(copy.data(), shared.data());  // copies share the bytes
    EXPECT_EQ(copy.sha256_hex(), sha256_hex(text));
  }
}

TEST(PrettyWriter, IndentsTwoSpacesAndEndsWithNewline) {
  auto v = parse(R"({"a":{"b":[1,{"c":"d"}],"e":{},"f":[]},"g":1.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty_string(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": \"d\"\n"
            "      }\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"f\": []\n"
            "  },\n"
            "  \"g\": 1.0\n"
            "}\n");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kovra::json
