// Documents of one journal entry: cutting, part positions and pointers, stored outputs, hashes.

#include "kovra/agent_history/documents.hpp"

#include <gtest/gtest.h>

#include "kovra/agent_core/evidence.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_history::engine {
namespace {

// Checks how one journal entry becomes searchable documents: long text is cut into windows,
// structured values are walked to their leaves, truncated results are replaced by their stored
// outputs, and hashes are taken over the entry and those outputs. Most tests go through this
// helper, which reads the payload and then prepares it with the output texts and history call ids
// given. The reading functions, the evidence check and cancellation are also called directly.
Result<PreparedEntry> prepare(std::string_view payload, const OutputTexts& outputs = {},
                              const std::set<std::string>& history_calls = {}) {
  // A payload that cannot be read returns its error here, before any document is prepared.
  KOVRA_TRY(const auto entry, read_entry(payload));
  return prepare_entry(entry, outputs, history_calls, async::CancellationToken());
}

// Callers pass one whole character as the piece, so times counts characters even when the piece is
// two bytes long.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A window holds up to 4096 characters and the next starts 3584 further on, so neighbours share
// 512. A new window starts only if the one before did not reach the end.
TEST(Documents, TextIsCutInOverlappingCharacterWindows) {
  struct Case {
    std::string_view piece;
    std::size_t times;
    std::vector<std::uint64_t> starts;
    std::size_t last_chars;
  };
  // 7680 characters end exactly with the second window, 3584 + 4096, so there is no third. One
  // more character starts a window at 7168 that holds 7681 - 7168 = 513.
  const std::vector<Case> cases = {
      {"a", 4096, {0}, 4096},
      {"a", 4097, {0, 3584}, 513},
      {"a", 7680, {0, 3584}, 4096},
      {"a", 7681, {0, 3584, 7168}, 513},
      {"a", 10000, {0, 3584, 7168}, 2832},
      {"\xC3\xA9", 5000, {0, 3584}, 1416},  // two bytes per character
      {"a", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.times));
    const std::string text = repeated(c.piece, c.times);
    // The text is spliced into the JSON unescaped, which works because the pieces need no
    // escaping.
    auto prepared = prepare(R"({"role":"user","parts":[{"kind":"text","text":")" + text + R"("}]})");
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    ASSERT_EQ(prepared->documents.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const auto& d = prepared->documents[i];
      EXPECT_EQ(d.start, c.starts[i]);
      EXPECT_EQ(d.pointer, "/parts/0/text");
      // Starts count characters, so the expected text is rebuilt from whole pieces. For 10000
      // characters the last window has 10000 - 7168 = 2832.
      EXPECT_EQ(d.text, repeated(c.piece, std::min<std::size_t>(4096, c.times - c.starts[i])));
    }
    // The zero-length case yields no documents, and back() on an empty vector is undefined.
    if (!c.starts.empty()) {
      // Counts characters, not bytes: the last window of the two-byte case has 1416 characters in
      // 2832 bytes.
      EXPECT_EQ(unicode::count_scalars(prepared->documents.back().text), c.last_chars);
    }
  }
}

// A pointer's part index counts images but not provider parts, so text after an image is at
// /parts/2 and text after a provider part at /parts/1.
TEST(Documents, PartsKeepTheirPositionsAndPointers) {
  struct Case {
    const char* name;
    std::string parts;
    // Ids of calls whose results must yield no documents.
    std::set<std::string> history_calls;
    std::vector<std::pair<std::string, std::string>> documents;  // pointer, text
  };
  // Call arguments give one document per leaf. Key a/b~c is escaped as a~1b~0c by the JSON Pointer
  // rules, null gives none, and false and 1.5 are indexed as text. History calls are matched by
  // their exact name, so conversation_searches is kept.
  const std::vector<Case> cases = {
      {"image keeps its place",
       R"({"kind":"text","text":"a"},{"kind":"image","mime":"image/png","data":"AA=="},{"kind":"text","text":"b"})",
       {},
       {{"/parts/0/text", "a"}, {"/parts/2/text", "b"}}},
      {"provider takes no place",
       R"({"kind":"text","text":"a"},{"kind":"provider","provider":"p","value":{"x":"secret"}},{"kind":"text",)"
       R"("text":"b"})",
       {},
       {{"/parts/0/text", "a"}, {"/parts/1/text", "b"}}},
      {"call arguments walk",
       R"({"kind":"call","id":"c1","name":"files","args":{"a/b~c":"v","n":null,"e":"","f":false,"l":[1.5,"x"]},)"
       R"("signature":"sig"})",
       {},
       {{"/parts/0/name", "files"},
        {"/parts/0/args/a~1b~0c", "v"},
        {"/parts/0/args/f", "false"},
        {"/parts/0/args/l/0", "1.5"},
        {"/parts/0/args/l/1", "x"}}},
      {"history calls are left out",
       R"({"kind":"call","id":"c1","name":"conversation_search","args":{"q":"x"}},{"kind":"call","id":"c2",)"
       R"("name":"conversation_read","args":{}},{"kind":"call","id":"c3","name":"conversation_searches","args":{}})",
       {},
       {{"/parts/2/name", "conversation_searches"}}},
      {"history results are left out",
       R"({"kind":"result","id":"c1","value":"found"},{"kind":"result","id":"c2","value":{"k":"kept"}})",
       {"c1"},
       {{"/parts/1/value/k", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare(R"({"role":"assistant","parts":[)" + c.parts + "]}", {}, c.history_calls);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : prepared->documents) {
      // None of these parts is a truncated result, so the documents come from the entry itself and
      // carry no output reference.
      EXPECT_EQ(d.source, "entry");
      EXPECT_FALSE(d.output_ref.has_value());
      got.emplace_back(d.pointer, d.text);
    }
    // Compares the order as well as the contents.
    EXPECT_EQ(got, c.documents);
  }
}

// A result cut short, which keeps a preview and names the stored output that has the full value.
constexpr std::string_view kTruncated =
    R"({"role":"tool","parts":[{"kind":"result","id":"c1","value":{"truncated":true,"output_ref":"out-1",)"
    R"("preview":"p"}}]})";

TEST(Documents, TruncatedResultsIndexTheirStoredOutput) {
  // The stored text is parsed as JSON and walked from its own root, so the pointer is /text rather
  // than a path under /parts.
  auto stored = prepare(kTruncated, {{"out-1", R"({"text":"full body","n":[true]})"}});
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  ASSERT_EQ(stored->documents.size(), 2u);
  const auto& d = stored->documents[0];
  EXPECT_EQ(d.source, "output");
  EXPECT_EQ(d.pointer, "/text");
  EXPECT_EQ(d.text, "full body");
  EXPECT_EQ(d.output_ref, "out-1");
  // The hash covers the stored output's text, not the entry that refers to it.
  EXPECT_EQ(d.source_hash, sha256_hex(R"({"text":"full body","n":[true]})"));
  EXPECT_EQ(stored->documents[1].pointer, "/n/0");
  EXPECT_TRUE(stored->missing_outputs.empty());

  // An output that is a bare JSON string is one document, located at the root of the output.
  auto bare = prepare(kTruncated, {{"out-1", R"("just text")"}});
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->documents.size(), 1u);
  EXPECT_EQ(bare->documents[0].pointer, "");

  // A null text marks an output as missing. Both are reported, in key order rather than the order
  // written, even though the entry refers only to out-1.
  auto missing = prepare(kTruncated, {{"out-1", std::nullopt}, {"out-0", std::nullopt}});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->documents.empty());
  EXPECT_EQ(missing->missing_outputs, (std::vector<std::string>{"out-0", "out-1"}));

  // An output absent from the map is no error, and the preview is not indexed in its place.
  auto unmapped = prepare(kTruncated);
  ASSERT_TRUE(unmapped.has_value());
  EXPECT_TRUE(unmapped->documents.empty());

  // Unparsable output text fails the whole entry instead of dropping that one output.
  auto broken = prepare(kTruncated, {{"out-1", "{not json"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "json");
}

TEST(Documents, HashesFollowTheEntryAndItsOutputs) {
  const std::string entry = R"({"role":"user","parts":[{"kind":"text","text":"hi"}]})";
  // The hash is taken over the entry as rewritten, where the provider the payload left out appears
  // as null.
  const std::string entry_hash = sha256_hex(R"({"role":"user","provider":null,"parts":[{"kind":"text","text":"hi"}]})");
  auto plain = prepare(entry);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->documents.at(0).source_hash, entry_hash);
  // The combined hash covers a JSON array of the entry's hash and a list for its outputs, empty
  // here.
  EXPECT_EQ(plain->source_hash, sha256_hex("[\"" + entry_hash + "\",[]]"));

  // The provider's name and its own parts are dropped before hashing, so this entry hashes the
  // same as the plain one.
  const std::string with_provider =
      R"({"role":"user","provider":"x","parts":[{"kind":"provider","provider":"x","value":1},{"kind":"text",)"
      R"("text":"hi"}]})";
  auto same = prepare(with_provider);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->source_hash, plain->source_hash);

  // The entry and the missing output are the same in both; only the text of out-1 differs, and
  // that alone must change the hash.
  auto a = prepare(kTruncated, {{"out-1", R"("one")"}, {"out-2", std::nullopt}});
  auto b = prepare(kTruncated, {{"out-1", R"("two")"}, {"out-2", std::nullopt}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->source_hash, b->source_hash);
  // The outputs are listed in the opposite order, which must not affect the hash.
  auto again = prepare(kTruncated, {{"out-2", std::nullopt}, {"out-1", R"("one")"}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->source_hash, a->source_hash);
}

TEST(Documents, CallListsAndFailures) {
  const std::string entry =
      R"({"role":"tool","parts":[{"kind":"result","id":"c1","value":{"truncated":true,"output_ref":"o1"}},)"
      R"({"kind":"result","id":"c1","value":{"truncated":"true","output_ref":"o2"}},)"
      R"({"kind":"result","id":"c2","value":{"truncated":true,"output_ref":3}},)"
      R"({"kind":"result","id":"c3","value":["o4"]}]})";
  auto read = read_entry(entry);
  ASSERT_TRUE(read.has_value());
  // Call ids keep their order and their duplicates: c1 appears twice.
  EXPECT_EQ(result_calls(*read), (std::vector<std::string>{"c1", "c1", "c2", "c3"}));
  // An output counts as referenced when truncated is the boolean true and output_ref is a string.
  // That rules out o2, whose flag is the string "true", the numeric reference 3, and o4, which
  // sits in a plain array.
  EXPECT_EQ(referenced_outputs(*read), (std::vector<std::string>{"o1"}));

  // An object without role and parts, or a part of unknown kind, is refused by the reader, and
  // prepare passes that failure on.
  for (std::string_view bad : {"", "{}", R"({"role":"user","parts":[{"kind":"nope"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_entry(bad).has_value());
    EXPECT_FALSE(prepare(bad).has_value());
  }

  async::CancellationToken cancel;
  // Cancelled before the call, with an entry that reads correctly, so the cancellation is the one
  // reason left for the failure.
  cancel.cancel();
  auto hi = read_entry(R"({"role":"user","parts":[{"kind":"text","text":"hi"}]})");
  ASSERT_TRUE(hi.has_value());
  auto stopped = prepare_entry(*hi, {}, {}, cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "history_cancelled");
}

// A run's evidence note, in the form the runtime writes or another, yields no documents; a note of
// the runtime that is not evidence, and a person's message quoting the evidence's words, do.
TEST(Documents, RunEvidenceNotesYieldNoDocuments) {
  // Writes members in the order role, provider, parts, with provider null. The text goes in
  // unescaped, so it must contain no quotes or backslashes.
  const auto message = [](std::string_view role, std::string_view text) {
    return R"({"role":")" + std::string(role) + R"(","provider":null,"parts":[{"kind":"text","text":")" +
           std::string(text) + R"("}]})";
  };
  const std::string full = std::string(agent_core::evidence::kFullPrefix) + "[] Live host evidence";
  const std::string change = std::string(agent_core::evidence::kChangePrefix) + "{}";
  struct Case {
    std::string name;
    std::string payload;
    // Kept apart from the document count because the two can disagree: the note without provider
    // is not recognised from its first bytes, yet still yields no documents once parsed.
    bool written;  // told from its first bytes
    std::size_t documents;
  };
  // The last two cases each change one thing: a runtime_state note whose text is not evidence, and
  // evidence text under the user role. Either is enough to keep the document.
  const std::vector<Case> cases = {
      {"full note", message("runtime_state", full), true, 0},
      {"change note", message("runtime_state", change), true, 0},
      {"note without provider", R"({"role":"runtime_state","parts":[{"kind":"text","text":")" + full + R"("}]})",
       false, 0},
      {"skill reference", message("runtime_state", "Skill reference: notes"), false, 1},
      {"person quoting it", message("user", full), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the raw payload, before anything has parsed it.
    EXPECT_EQ(written_evidence(c.payload), c.written);
    auto prepared = prepare(c.payload);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
    EXPECT_EQ(prepared->documents.size(), c.documents);
  }
}

}  // namespace
}  // namespace kovra::agent_history::engine
