/*
 * Checks how one journal answer is cut to a bounded page and how the hashes and read_with values
 * in a page lead to the next one. The builders at the top produce journal entries with a fixed key
 * order, because many expectations compare serialized JSON text or key lists exactly. Most tests
 * pass such an entry and a request to entry_page, and some feed the returned read_with back in as
 * the next request. No store or runtime is involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/output_text.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::history_tools {
namespace {

// EXPECT_TRUE does not stop the test, so a bad literal is reported with its text and the caller
// carries on with a JSON null.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

json::Object message(std::string_view role, std::string text) {
  json::Object part;
  part["kind"] = "text";
  part["text"] = std::move(text);
  json::Object m;
  m["role"] = role;
  m["provider"] = nullptr;
  m["parts"] = json::Array{part};
  return m;
}

// Both texts follow from the sequence, so neighbor 6 has run id "run-6" and message text "n6",
// which the envelope expectation below spells out.
json::Object neighbor(std::int64_t sequence, std::string_view role) {
  json::Object n;
  n["sequence"] = sequence;
  n["run_id"] = "run-" + std::to_string(sequence);
  n["run_status"] = "completed";
  n["message"] = message(role, "n" + std::to_string(sequence));
  return n;
}

// The two neighbors differ in role on purpose: the assistant one shows up in the envelope text,
// the runtime_lifecycle one only in the page metadata.
json::Value entry(std::string text) {
  json::Object e;
  e["sequence"] = 7;
  e["message"] = message("user", std::move(text));
  e["run_id"] = "run-7";
  e["run_status"] = "cancelled";
  e["neighbors"] = json::Array{neighbor(6, "assistant"), neighbor(8, "runtime_lifecycle")};
  e["image_refs"] = json::Array();
  return e;
}

// Keeps the object's own order, so comparing against a vector checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// Falls back to the plain message when the error is not a refusal, so a failed comparison shows
// what came back instead.
std::string code_of(const Error& error) {
  auto refusal = invocation::RejectedBeforeDispatch::from(error);
  return refusal ? refusal->code : error.message;
}

TEST(EntryPage, SmallExactEntryComesBackWhole) {
  // The 8000 letters plus the surrounding JSON stay below 10000 bytes, and the request has neither
  // offset nor pointer, so the entry must come back unchanged.
  const auto e = entry(std::string(8000, 'w'));
  ASSERT_LT(json::to_string(e).size(), 10000u);
  auto page = entry_page(e, parse(R"({"sequence":7})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, e);
}

TEST(EntryPage, EnvelopePageHidesRunStateButReferencesEveryNeighbor) {
  const auto e = entry("hello");
  // An explicit entry_offset, even 0, asks for a page of the envelope text, although this entry is
  // small enough to be returned whole.
  auto page = entry_page(e, parse(R"({"sequence":7,"entry_offset":0})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(keys(*page),
            (std::vector<std::string>{"source_hash", "content_trust", "page_contains_entire_field", "offset", "text",
                                      "total_chars", "next_offset", "range_end_exclusive", "omitted_prefix_chars",
                                      "omitted_suffix_chars", "truncated", "page_hash", "neighbors", "run_id",
                                      "run_status", "sequence", "after_sequence", "entry_pointer", "image_refs"}));
  // The envelope leaves out run_id and run_status, and the runtime_lifecycle neighbor 8 with them.
  // The metadata checked further down still points at both neighbors.
  const std::string envelope =
      R"({"sequence":7,"message":{"role":"user","provider":null,"parts":[{"kind":"text","text":"hello"}]},)"
      R"("image_refs":[],"neighbors":[{"sequence":6,"message":{"role":"assistant","provider":null,"parts":)"
      R"([{"kind":"text","text":"n6"}]}}]})";
  EXPECT_EQ(page->at("text").as_string(), envelope);
  // The two hashes cover different things: source_hash the serialized message alone, page_hash the
  // whole selected text, here the envelope with its neighbor.
  EXPECT_EQ(page->at("source_hash").as_string(), sha256_hex(json::to_string(e.at("message"))));
  EXPECT_EQ(page->at("page_hash").as_string(), sha256_hex(envelope));
  EXPECT_EQ(json::to_string(page->at("neighbors")),
            R"([{"sequence":6,"run_id":"run-6","run_status":"completed","read_with":{"sequence":6,"neighbors":0}},)"
            R"({"sequence":8,"run_id":"run-8","run_status":"completed","read_with":{"sequence":8,"neighbors":0}}])");
  EXPECT_EQ(page->at("run_status").as_string(), "cancelled");
  EXPECT_TRUE(page->at("after_sequence").is_null());
}

TEST(EntryPage, PointerSelectsInsideTheMessage) {
  const auto e = entry("h\xC3\xA9llo");
  auto field = entry_page(e, parse(R"({"sequence":7,"entry_pointer":"/parts/0/text"})"));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->at("text").as_string(), "h\xC3\xA9llo");
  // Offsets and totals count characters, not bytes: the accented letter takes two bytes, so the
  // six-byte text counts as 5.
  EXPECT_EQ(field->at("total_chars").as_uint64(), 5u);
  EXPECT_EQ(field->at("entry_pointer").as_string(), "/parts/0/text");
  // An empty pointer selects the whole message, which is not the same as giving no pointer: the
  // text has no sequence or neighbors around it.
  auto whole = entry_page(e, parse(R"({"sequence":7,"entry_pointer":""})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->at("text").as_string(), json::to_string(e.at("message")));
}

TEST(EntryPage, StaleOrMissingSourcesAreRefused) {
  const auto e = entry("hello");
  // A limit of 10 gives the text {"sequence and a read_with that continues at offset 10.
  auto first = entry_page(e, parse(R"({"sequence":7,"entry_offset":0,"limit":10})"));
  ASSERT_TRUE(first);
  const auto read_with = first->at("read_with");

  auto changed_message = entry("hellO");
  auto neighbor_changed = entry("hello");
  // The message itself is unchanged, so its source hash still matches. The first ten characters
  // are the same too, so the refusal depends on page_hash covering the whole envelope and not just
  // the returned slice.
  neighbor_changed.at("neighbors").as_array()[0].at("message") = message("assistant", "edited");

  struct Case {
    std::string name;
    json::Value entry;
    json::Value request;
    std::string code;
  };
  // Stale and badly pointed at once: the expected code shows that the source hash is compared
  // before the pointer is resolved.
  json::Value bad_pointer_stale = read_with;
  bad_pointer_stale.as_object()["entry_pointer"] = "/nowhere";
  const Case cases[] = {
      {"changed message", changed_message, bad_pointer_stale, "history_source_changed"},
      {"changed neighbour: page hash", neighbor_changed, read_with, "history_source_changed"},
      {"pointer leads nowhere", e, parse(R"({"sequence":7,"entry_pointer":"/parts/9"})"), "history_field_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = entry_page(c.entry, c.request);
    ASSERT_FALSE(page);
    EXPECT_EQ(code_of(page.error()), c.code);
  }
  auto unchanged = entry_page(e, read_with);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->at("offset").as_uint64(), 10u);
}

TEST(EntryPage, ReadWithContinuesToTheEndOfTheEnvelope) {
  // The text is longer than the largest limit used here, 8000, so several pages are needed. The
  // four-byte character near the end must arrive unsplit.
  const auto e = entry(std::string(12000, 'z') + "\xF0\x9F\x98\x80 end");
  json::Value request = parse(R"({"sequence":7,"entry_offset":0})");
  std::string joined;
  // A page without read_with is the last one. The bound of ten keeps a read_with that never
  // advances from looping forever.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = entry_page(e, request);
    ASSERT_TRUE(page);
    joined += page->at("text").as_string();
    if (!page->as_object().contains("read_with")) break;
    request = page->at("read_with");
  }
  // Read only for total_chars, which counts the full envelope whatever the page size.
  auto whole = entry_page(e, parse(R"({"sequence":7,"entry_offset":0,"limit":8000})"));
  EXPECT_EQ(output_text::char_count(joined), whole->at("total_chars").as_uint64());
  EXPECT_EQ(joined.substr(0, 20), R"({"sequence":7,"messa)");
  EXPECT_NE(joined.find("\xF0\x9F\x98\x80 end"), std::string::npos);
}

TEST(EntryPage, MetadataPastTheCeilingHalvesTheText) {
  auto e = entry(std::string(6000, 'q'));
  // A reference into e, so the neighbors pushed here and near the end of the test change the entry
  // that is passed to entry_page.
  auto& neighbors = e.at("neighbors").as_array();
  for (int i = 0; i < 40; ++i) {
    auto n = neighbor(100 + i, "assistant");
    // Long run ids make each added reference over 200 bytes, roughly 8,600 for the forty. Together
    // with 6000 characters of text that passes the 11000 bytes checked below, so the text has to
    // shrink.
    n["run_id"] = std::string(120, 'r');
    neighbors.push_back(std::move(n));
  }
  auto page = entry_page(e, parse(R"({"sequence":7,"entry_pointer":"/parts/0/text","limit":8000})"));
  ASSERT_TRUE(page);
  EXPECT_LE(json::to_string(*page).size(), 11000u);
  const auto kept = output_text::char_count(page->at("text").as_string());
  EXPECT_LT(kept, 6000u);
  // The page starts at offset 0, so the kept length is also the next offset and the end of the
  // range. All the position fields must be recomputed after the cut, or a reader would skip the
  // dropped characters.
  EXPECT_EQ(page->at("next_offset").as_uint64(), kept);
  EXPECT_EQ(page->at("range_end_exclusive").as_uint64(), kept);
  EXPECT_EQ(page->at("omitted_suffix_chars").as_uint64(), 6000u - kept);
  EXPECT_TRUE(page->at("truncated").as_bool());
  EXPECT_FALSE(page->at("page_contains_entire_field").as_bool());
  EXPECT_EQ(page->at("read_with").at("entry_offset").as_uint64(), kept);
  EXPECT_EQ(keys(*page).back(), "read_with");  // added by the fitting, after image_refs

  // A page whose metadata alone passes the ceiling cannot be cut small enough.
  for (int i = 0; i < 60; ++i) neighbors.push_back(neighbor(200 + i, "assistant"));
  // The sixty extra references add about 6,200 bytes, so the metadata passes 11000 bytes even with
  // no text at all.
  auto too_large = entry_page(e, parse(R"({"sequence":7,"entry_pointer":"/parts/0/text"})"));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "history_result_metadata_too_large");
}

// Makes a row whose serialized size is exactly the given number of bytes: it measures the row with
// empty text, then pads with letters that need no escaping. For row(100, 500) the empty row is 123
// bytes and gets 377 letters. bytes must not be less than the empty size, since the subtraction is
// unsigned.
json::Value row(std::int64_t sequence, std::size_t bytes) {
  json::Object r;
  r["sequence"] = sequence;
  r["message"] = message("user", "");
  json::Object read_with;
  read_with["sequence"] = sequence;
  r["read_with"] = std::move(read_with);
  const auto base = json::to_string(r).size();
  r["message"] = message("user", std::string(bytes - base, 'm'));
  EXPECT_EQ(json::to_string(r).size(), bytes);
  return r;
}

TEST(EntryPage, EntryListsKeepTheirRowBudget) {
  json::Array rows;
  for (int i = 0; i < 30; ++i) rows.push_back(row(100 + i, 500));
  json::Object list;
  list["entries"] = rows;
  list["next_cursor"] = "journal";
  list["content_trust"] = "x";
  auto page = entry_page(list, parse(R"({"after_sequence":99})"));
  ASSERT_TRUE(page);
  // Nineteen rows of 500 bytes make 9500; a twentieth would reach 10000 before any separators.
  EXPECT_EQ(page->at("entries").as_array().size(), 19u);
  // The cursor is taken from the last kept row, 100 + 18 = 118, and replaces the "journal" value,
  // so the next read starts at the first dropped row.
  EXPECT_EQ(page->at("next_cursor").as_int64(), 118);
  EXPECT_EQ(keys(*page), (std::vector<std::string>{"entries", "next_cursor", "content_trust"}));

  json::Object empty;
  empty["entries"] = json::Array();
  // With no rows there is no sequence to continue from, so next_cursor is added as null.
  auto none = entry_page(empty, parse(R"({"after_sequence":0})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_string(*none), R"({"entries":[],"next_cursor":null})");
}

TEST(EntryPage, OversizedRowBecomesAnExcerpt) {
  json::Object list;
  // The first row alone is larger than a page. It is shortened in place instead of being dropped,
  // and the small row after it stays as it was.
  list["entries"] = json::Array{row(5, 20000), row(6, 300)};
  ASSERT_TRUE(bound_entry_rows(list));
  const auto& rows = list.at("entries").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"sequence", "excerpt", "excerpt_only", "read_with"}));
  EXPECT_EQ(rows[0].at("excerpt").as_string(), json::to_string(row(5, 20000).at("message")).substr(0, 1200));
  // The row's own read_with gains "neighbors":0, so following it fetches this entry without others
  // around it.
  EXPECT_EQ(json::to_string(rows[0].at("read_with")), R"({"sequence":5,"neighbors":0})");
  EXPECT_EQ(rows[1], row(6, 300));
}

TEST(EntryPage, OtherReadsPassThrough) {
  const auto answer = parse(R"({"text":"x","source_hash":"h"})");
  // A null sequence counts as no sequence, so the third request is passed through like the two by
  // reference.
  for (auto request : {R"({"output_ref":"o"})", R"({"action_ref":"a"})", R"({"sequence":null})"}) {
    auto page = entry_page(answer, parse(request));
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, answer);
  }
}

TEST(ImageRejected, EvidenceListsTheReferences) {
  // The JSON value 3 is the sequence and the 1 after it the requested image index, as the evidence
  // shows. Both are reported along with the images that do exist, so the caller can choose
  // another.
  const auto refusal =
      image_rejected(kImageUnavailable, "r", json::Value(3), 1, json::Array{json::Object{{"index", 0}}});
  EXPECT_EQ(refusal.code, "history_image_unavailable");
  EXPECT_EQ(json::to_string(refusal.evidence),
            R"({"sequence":3,"requested_image_index":1,"image_refs":[{"index":0}],"scope":"current_conversation",)"
            R"("historical":true,"authorizes_input":false})");
}

}  // namespace
}  // namespace kovra::agent_core::history_tools
