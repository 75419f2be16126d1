// The tokenizer against js-tiktoken: fixed vectors taken from js-tiktoken 1.0.21 (encode with every
// special token allowed), and, where node is installed, the package itself over a mixed corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovra/tokenizer/byte_pair.hpp"
#include "kovra/tokenizer/encoding.hpp"
#include "kovra/tokenizer/pattern.hpp"
#include "kovra/tokenizer/registry.hpp"

namespace kovra::tokenizer {
namespace {

// Checks the tokenizer at several levels: token ids and counts of whole texts, the lookup of
// encodings by model name, the two byte-pair merges against each other, and the pattern matcher
// that cuts text into pieces. The fixed vectors and the private rank map need nothing outside the
// test program. The corpus test runs a node script through a pipe and compares its counts with
// those of the encoder, line by line and for the whole text.
struct Vector {
  const char* encoding;
  std::string text;
  std::vector<Rank> ids;
};

// Each row holds the exact ids in order, so a wrong split shows even when the count agrees. In the
// o200k_base row for "1234567 + 89 = 1234656" digits go in groups of at most three: 123, 456, 7
// are 7633, 19354, 22, and the last number is 123, 465, 6, so 7633 comes back.
TEST(Encoding, MatchesPackageVectors) {
  const std::vector<Vector> vectors = {
      {"o200k_base", "hello world", {24912, 2375}},
      {"cl100k_base", "hello world", {15339, 1917}},
      {"o200k_base", "I'm sure they'LL say DON'T", {15390, 3239, 1023, 6, 7454, 2891, 153384}},
      {"cl100k_base", "I'm sure they'LL say DON'T", {40, 2846, 2771, 814, 6, 4178, 2019, 45373, 17773}},
      {"o200k_base", "1234567 + 89 = 1234656", {7633, 19354, 22, 659, 220, 7479, 314, 220, 7633, 36575, 21}},
      {"cl100k_base", "1234567 + 89 = 1234656", {4513, 10961, 22, 489, 220, 4578, 284, 220, 4513, 19988, 21}},
      {"o200k_base",
       "Xin chào, tôi tên là Minh. Hôm nay trời đẹp quá!",
       {161644, 549, 35134, 11, 42750, 75644, 8052, 89016, 13, 487, 28996, 47447, 177808, 75134, 67118, 0}},
      {"cl100k_base",
       "Xin chào, tôi tên là Minh. Hôm nay trời đẹp quá!",
       {55, 258, 523, 6496, 78, 11, 259, 9769, 72, 259, 28119, 39015, 93255, 13,
        473, 95465, 308, 352, 490, 77394, 72, 15199, 6655, 117, 79, 934, 1995, 0}},
      {"o200k_base", "東京は日本の首都です。", {108713, 5205, 9048, 3385, 15425, 12232, 15121, 788}},
      {"cl100k_base",
       "東京は日本の首都です。",
       {14276, 109, 47653, 15682, 9080, 22656, 16144, 61075, 72368, 38641, 1811}},
      {"o200k_base", "🙂👍🏽 ok", {37459, 82514, 52622, 121, 4763}},
      {"cl100k_base", "🙂👍🏽 ok", {9468, 19044, 9468, 239, 235, 9468, 237, 121, 5509}},
      {"o200k_base", "a   b\n\n  c   ", {64, 256, 287, 279, 220, 274, 271}},
      {"cl100k_base", "a   b\n\n  c   ", {64, 256, 293, 271, 220, 272, 262}},
      // Special-token text is the special token, wherever it stands.
      {"o200k_base", "x<|endoftext|>y<|endofprompt|>", {87, 199999, 88, 200018}},
      {"cl100k_base", "x<|endoftext|>y<|endofprompt|>", {87, 100257, 88, 100276}},
      // Special in cl100k_base only: ordinary text for o200k_base.
      {"o200k_base", "<|fim_prefix|>def", {27, 91, 103473, 33197, 91, 29, 1314}},
      {"cl100k_base", "<|fim_prefix|>def", {100258, 755}},
      {"o200k_base", "fn main() {\n    println!(\"hi\");\n}\n",
       {13682, 2758, 416, 405, 271, 30266, 33966, 3686, 1171, 739}},
      {"cl100k_base", "fn main() {\n    println!(\"hi\");\n}\n",
       {8998, 1925, 368, 341, 262, 14069, 17667, 6151, 803, 534}},
      // JavaScript's \s: U+00A0 and U+FEFF are white space, U+0085 is not.
      {"o200k_base", "a\u00a0b\ufeffc\u0085d", {64, 5310, 65, 5574, 66, 126, 227, 67}},
      {"cl100k_base", "a\u00a0b\ufeffc\u0085d", {64, 4194, 65, 3305, 66, 126, 227, 67}},
      {"o200k_base", "    ", {257}},
      {"cl100k_base", "", {}},
  };
  for (const Vector& v : vectors) {
    const Encoding* enc = encoding(v.encoding);
    // ASSERT ends the test here, since the next lines dereference the pointer.
    ASSERT_NE(enc, nullptr) << v.encoding;
    EXPECT_EQ(enc->encode(v.text), v.ids) << v.encoding << ": " << v.text;
    // count is held to the same vectors as encode, so the two cannot drift apart unnoticed.
    EXPECT_EQ(enc->count(v.text), v.ids.size()) << v.encoding << ": " << v.text;
  }
}

// A byte that is not valid UTF-8 must neither be dropped nor disturb its neighbours. 0xFF gives
// one id of its own between those of "ab" and " cd".
TEST(Encoding, InvalidUtf8IsMergedAsBytes) {
  const Encoding* enc = encoding("o200k_base");
  ASSERT_NE(enc, nullptr);
  const auto ids = enc->encode("ab\xff cd");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], enc->encode("ab").at(0));
  EXPECT_EQ(ids[2], enc->encode(" cd").at(0));
  // 0xC3 lacks its continuation byte, as 0x28 is "(", and 0xE2 0x82 is a three-byte sequence cut
  // short at the end of the text. Only the agreement of count and encode is checked here.
  EXPECT_EQ(enc->count("\xc3\x28\xe2\x82"), enc->encode("\xc3\x28\xe2\x82").size());
}

// Names match exactly: a capital letter or a trailing space is enough to find nothing. The lookup
// of the encoding must give null in just those cases where the lookup of its name gives none.
TEST(Registry, ModelNames) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"gpt-4o", "o200k_base"},       {"gpt-4.1-mini", "o200k_base"}, {"o3", "o200k_base"},
      {"gpt-5", "o200k_base"},        {"gpt-4", "cl100k_base"},       {"gpt-3.5-turbo", "cl100k_base"},
      {"text-embedding-3-small", "cl100k_base"},
      {"text-davinci-003", std::nullopt},  // p50k_base: no table
      {"gpt2", std::nullopt},         {"GPT-4o", std::nullopt},       {"gpt-4o ", std::nullopt},
      {"", std::nullopt},             {"claude-sonnet-4", std::nullopt},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(encoding_name_for_model(model), expected) << model;
    EXPECT_EQ(encoding_for_model(model) != nullptr, expected.has_value()) << model;
  }
  EXPECT_EQ(encoding("p50k_base"), nullptr);
}

// The heap merge is only taken for long pieces; on any piece it must give the scan's parts.
TEST(BytePair, HeapMergeEqualsScanMerge) {
  // A private rank map over a handful of tokens makes ties and chains of merges likely.
  std::vector<std::string> owned = {"a", "b", "c", " ", "ab", "bc", "abc", "  ", "    ", "ca", "aa", "aaa"};
  // These are views into owned, so owned must not change while they are in use.
  std::vector<std::string_view> tokens(owned.begin(), owned.end());
  const RankMap ranks(tokens);
  // "aaaaaaa" offers the same pair at every position, so the merges must break ties alike. The 37
  // spaces can merge into nine runs of four with one left over.
  std::vector<std::string> pieces = {"", "a", "abcabc", "aaaaaaa", "cabcab c  a", std::string(37, ' ')};
  // A fixed seed makes the same pieces on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the first length is 1 + 7 % 300 = 8.
  std::uint32_t seed = 7;
  for (int i = 0; i < 200; ++i) {
    std::string p;
    const int len = 1 + static_cast<int>(seed % 300);
    for (int j = 0; j < len; ++j) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after a few steps, the lowest two after four, so
      // the letter is taken from the higher bits.
      p += "abc "[(seed >> 16) % 4];
    }
    pieces.push_back(p);
  }
  std::vector<std::uint32_t> scan, heap;
  for (const std::string& p : pieces) {
    merge_scan(p, ranks, scan);
    merge_heap(p, ranks, heap);
    EXPECT_EQ(scan, heap) << p;
  }
  const Encoding* enc = encoding("cl100k_base");
  ASSERT_NE(enc, nullptr);
  // Unlike the pieces above, this one goes through a real encoding, from the split to the count.
  EXPECT_EQ(enc->count(std::string(5000, ' ') + "x"), 41u);  // 39 runs of 128, 8 spaces, " x"
}

// next searches forward and passes over text that nothing matches. In "ab  cd" the lookahead makes
// \s+ give back the second space; that space stands before "c" and fits neither branch, so the
// pieces are "ab", " " and "cd". U+FEFF behaves the same way, while U+0085 stays inside its word.
TEST(Pattern, KeepsJavaScriptWhiteSpace) {
  auto p = Pattern::compile("\\s+(?!\\S)|[^\\s\\d]+");
  ASSERT_TRUE(p) << p.error().message;
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"ab  cd", {"ab", " ", "cd"}},
      {"a\ufeff\ufeffb", {"a", "\ufeff", "b"}},
      {"a\u0085b", {"a\u0085b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    Span m;
    // Spans are byte offsets into the text, and each search starts where the last match ended.
    // Both branches need at least one character, so the loop moves on.
    for (std::size_t at = 0; p->next(c.text, at, c.text.size(), m); at = m.end) {
      got.push_back(c.text.substr(m.begin, m.end - m.begin));
    }
    EXPECT_EQ(got, c.pieces) << c.text;
  }
  // A negated class that contains \S has to be refused with an error, not translated.
  EXPECT_FALSE(pattern_from_javascript("[^\\S]"));
}

// Reads numbers until the output ends or holds something else. A pipe that cannot be opened, or a
// script that fails early, shows only as too few counts, so the caller must check the size.
std::vector<std::uint64_t> package_counts(const std::string& name, const std::string& file) {
  const std::string command = std::string(KOVRA_NODE) + " " + KOVRA_SOURCE_DIR +
                              "/tests/tokenizer/tools/count.mjs " + KOVRA_JS_TIKTOKEN_DIR + " " +
                              name + " " + file;
  std::vector<std::uint64_t> counts;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return counts;
  unsigned long long n = 0;
  while (std::fscanf(pipe, "%llu", &n) == 1) counts.push_back(n);
  pclose(pipe);
  return counts;
}

TEST(Encoding, EqualsPackageOverMixedCorpus) {
  if (std::string(KOVRA_NODE).empty()) GTEST_SKIP() << "node is not installed";
  const std::string file = std::string(KOVRA_TEST_DATA_DIR) + "/corpus.txt";
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::string> lines;
  // The text after the last newline is a line too, even when empty: "a\nb\n" gives "a", "b" and
  // "". The script has to split the same way for the counts to line up.
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  for (const char* name : {"o200k_base", "cl100k_base"}) {
    const auto expected = package_counts(name, file);
    // The script gives one count for each line and then one for the whole file. This check also
    // keeps expected[i] and back() below within bounds.
    ASSERT_EQ(expected.size(), lines.size() + 1) << "node output for " << name;
    const Encoding* enc = encoding(name);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(enc->count(lines[i]), expected[i]) << name << " line " << i + 1 << ": " << lines[i];
    }
    // The whole text needs its own count, because a token can span a newline and the line counts
    // need not add up to it.
    EXPECT_EQ(enc->count(text), expected.back()) << name << " whole corpus";
  }
}

}  // namespace
}  // namespace kovra::tokenizer
