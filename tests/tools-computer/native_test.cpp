// The publication state over a helper stand-in: semantic pages and their cursor, page requests
// checked against what was published, stable references, visual records and crops, each record
// held against a golden text with its random identities masked.

#include "kovra/tools_computer/native.hpp"

#include <gtest/gtest.h>

#include "kovra/tools_common/device_error.hpp"

namespace kovra::tools_computer {
namespace {

using namespace std::chrono_literals;

// Replaces every value that differs from run to run by a fixed word.
void mask(json::Value& v) {
  // Array elements have no key of their own, so each is walked for masked keys further down; a
  // bare string in an array stays as it is.
  if (v.is_array()) {
    for (auto& e : v.get_array()) mask(e);
    return;
  }
  if (!v.is_object()) return;
  // The choice goes by key name at whatever depth it occurs, so an id inside exact_text is masked
  // just like one at the top. Values under other keys are walked and kept, which leaves them to
  // the golden text.
  for (auto& [key, value] : v.get_object()) {
    if (key == "observation_id" || key == "session_generation" || key == "source_observation_id") {
      // Strings alone are masked. A null stays null, so the golden text still tells a fresh visual
      // record, whose source_observation_id is null, from one that names a source.
      if (value.is_string()) value = "<id>";
    } else if (key == "target_ref" || key == "window_ref") {
      // The first two characters survive, t- for a target and w- for a window, so a window
      // reference under target_ref would still fail the comparison.
      if (value.is_string()) value = std::string(value.get_string()).substr(0, 2) + "<id>";
    } else if (key == "captured_at_ms" || key.ends_with("_ms")) {
      // Replaces the value whatever its type, so the golden texts show that a time or duration is
      // present but say nothing of what it holds.
      value = 0;
    } else if (key == "image_base64") {
      value = "<image>";
    } else if (key == "evidence_metadata") {
      // Replaced whole without a walk, so nothing inside it is held by the golden texts.
      value = "<metadata>";
    } else {
      mask(value);
    }
  }
}

// Works on a copy, so the caller can still take the real ids from its record afterwards. The
// result is serialised text, so a comparison also pins the order of the members and whether a
// number is written as 1 or 1.0.
std::string masked(const json::Object& record) {
  json::Value v = record;
  mask(v);
  return json::to_string(v);
}

// Starts the fake helper anew for each test and gives its session to a Native of its own.
// Published pages, references and cursors therefore begin empty in each test. Within a test the
// order of calls matters, since a new observation can make the ids of the one before it stale.
class NativeOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientTimes times;
    times.hello = 2s;
    times.connect = 2s;
    // The environment entry splits at its first equals sign, so the helper sees KOVRA_FAKE with
    // the value ax=tree: 50 buttons on the first page and one more element behind the cursor. The
    // other settings are left out and take their normal answers.
    auto session =
        CaptureSession::start(KOVRA_FAKE_HELPER, {"KOVRA_FAKE=ax=tree"}, async::CancellationToken(), times);
    ASSERT_TRUE(session) << session.error().message;
    // The session is moved into native, so it must not be used here after this line.
    ASSERT_TRUE(native.install(std::move(*session)));
  }

  // Reduces a result to one text that a table can hold: ok, the code of an ObservationRejected, or
  // the plain message when the error is of another sort. A mismatch therefore prints what really
  // went wrong.
  std::string code_of(const Result<json::Object>& r) {
    if (r) return "ok";
    auto rejected = tools_common::device_error::ObservationRejected::from(r.error());
    return rejected ? rejected->code : r.error().message;
  }

  Native native;
};

// Walks one capture of 50 nodes, 48 on the first page and 2 on the second, then asks for pages by
// offset, target, window and cursor. What an earlier answer published is accepted, and what it did
// not publish is refused with a code that tells why.
TEST_F(NativeOverFake, SemanticPagesFollowWhatWasPublished) {
  auto first = native.observe(json::Object{});
  ASSERT_TRUE(first) << first.error().message;
  const auto id = std::string(first->at("observation_id").as_string());
  EXPECT_EQ(first->at("accessibility").at("nodes").as_array().size(), 48u);
  EXPECT_EQ(json::to_string(first->at("semantic_page").at("next_offset")), "48");
  // The helper did give a cursor, but the page holds it back while nodes of this capture are still
  // unshown. It appears with the page from offset 48, which ends the list.
  EXPECT_TRUE(first->at("semantic_page").at("next_tree_cursor").is_null());
  const std::string shown_target(first->at("accessibility").at("nodes").as_array()[0].at("target_ref").as_string());
  const std::string window(first->at("accessibility").at("active_windows").as_array()[0].at("window_ref").as_string());

  auto page = [&](json::Object request) {
    return native.observe(json::Object{{"projection", "semantic"}, {"semantic_page", std::move(request)}});
  };
  auto last = page({{"observation_id", id}, {"offset", 48}});
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->at("accessibility").at("nodes").as_array().size(), 2u);
  EXPECT_EQ(last->at("semantic_page").at("next_tree_cursor"), "cursor-1");
  // The same id as the first page: further pages come from the stored capture and do not count as
  // a new observation.
  EXPECT_EQ(last->at("observation_id"), json::Value(id.c_str()));

  // The rows share one Native, so their order matters. With 50 nodes, offset 50 is still accepted
  // and 51 is not. The row with the published cursor takes a fresh capture, so the rows that rely
  // on the first capture's target and window have to come before it.
  const struct {
    const char* name;
    json::Object request;
    std::string code;
  } cases[] = {
      {"at the end", {{"observation_id", id}, {"offset", 50}}, "ok"},
      {"past the end", {{"observation_id", id}, {"offset", 51}}, "semantic_cursor_invalid"},
      {"a shown target", {{"observation_id", id}, {"target_ref", shown_target}}, "ok"},
      {"a target never shown", {{"observation_id", id}, {"target_ref", "t-unknown"}}, "semantic_cursor_stale"},
      {"a target without its observation", {{"target_ref", shown_target}}, "invalid_observation_arguments"},
      {"a shown window", {{"observation_id", id}, {"window_ref", window}}, "ok"},
      {"another observation", {{"observation_id", "other"}, {"offset", 1}}, "semantic_cursor_stale"},
      {"a cursor never published", {{"tree_cursor", "cursor-9"}, {"observation_id", id}}, "semantic_cursor_stale"},
      {"the published cursor", {{"tree_cursor", "cursor-1"}, {"observation_id", id}}, "ok"},
      // A cursor works once: the fresh capture consumed it.
      {"the cursor again", {{"tree_cursor", "cursor-1"}, {"observation_id", id}}, "semantic_cursor_stale"},
  };
  // EXPECT lets the remaining rows run after a mismatch, though one row that behaves wrongly can
  // change what later rows see.
  for (const auto& c : cases) EXPECT_EQ(code_of(page(c.request)), c.code) << c.name;

  // The same element keeps its reference in a later observation.
  auto again = native.observe(json::Object{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("accessibility").at("nodes").as_array()[0].at("target_ref"), json::Value(shown_target.c_str()));
  // The observation id is new although the element's reference carried over: an id belongs to one
  // capture, a reference to the element.
  EXPECT_NE(again->at("observation_id"), json::Value(id.c_str()));
}

// Pins the whole semantic record for a page limited to one node. All 50 nodes count as observed
// and published, yet nodes holds one. next_offset is 1, and the page's next_tree_cursor is null
// because 49 nodes are still to be shown before the helper's cursor is due.
TEST_F(NativeOverFake, GoldenSemanticRecord) {
  auto record = native.observe(
      json::Object{{"projection", "semantic"}, {"semantic_page", json::Object{{"limit", 1}}}});
  ASSERT_TRUE(record) << record.error().message;
  // Removing the internal members moves each object's last member into the gap.
  EXPECT_EQ(
      masked(*record),
      R"({"observation_id":"<id>","session_generation":"<id>","accessibility":{"active_windows":[{"active":true,)"
      R"("geometry":{"verified":false,"reason":"global_coordinate_mapping_unavailable"},"name":"Editor",)"
      R"("window_ref":"w-<id>"}],)"
      R"("event_access":true,"node_enumeration":{"complete":false,"next_cursor":"cursor-1"},)"
      R"("nodes":[{"window_ref":"w-<id>",)"
      R"("name":"Item 0","target_ref":"t-<id>","role":"AXButton","semantic_operations":["invoke"]}],"text_input":true,)"
      R"("displays":[{"display_ref":"display-1","name":"Display 1","origin":[0,0],"width":4,"height":2}],)"
      R"("model_projection":{"policy":"named_focus_or_semantic_target","observed_nodes":50,"published_nodes":50,)"
      R"("omitted_uninformative_nodes":0,"source_data_normalized":false}},"projection":{"kind":"semantic",)"
      R"("fresh":true},)"
      R"("timing":{"accessibility_ms":0,"capture_wait_ms":0,"encode_ms":0},"observation_ms":0,"image_bytes":0,)"
      R"("capabilities":{"observation_references":1,"exact_target_text":{"supported":true,"editable_targets":true,)"
      R"("focused_multiline_document":false,"requires_verified_full_display_grant":false},)"
      R"("coordinate_window_geometry":false,)"
      R"("sequence_limits":{"computer":8,"browser":16,"deadline_seconds":60},"observation_projections":["auto",)"
      R"("semantic",)"
      R"("visual","combined"],"semantic_search":true,"semantic_actions":["invoke"],"supported_actions":["key","type"],)"
      R"("text_input":{"transport":"quartz_unicode","utf8":true,"insertion":true,"selection_replacement":true,)"
      R"("line_break":"unavailable","set_entire_field_operation":null,"readback_required":true,)"
      R"("requires_verified_target":true}},)"
      R"("captured_at_ms":0,"semantic_page":{"offset":0,"next_offset":1,"next_window_offset":null,)"
      R"("observation_id":"<id>",)"
      R"("window_ref":null,"target_ref":null,"next_tree_cursor":null,"tree_complete":false},)"
      R"("evidence_metadata":"<metadata>"})");
}

// Pins the visual record, then cuts crops from it. The fake's frame is 4 x 2, so source and image
// sizes agree and the resolution counts as native. image_bytes is not masked: 75 is the size of
// the encoded PNG, and a change in how the encoder compresses would show here.
TEST_F(NativeOverFake, GoldenVisualRecordAndCrop) {
  auto visual = native.observe(json::Object{{"projection", "visual"}});
  ASSERT_TRUE(visual) << visual.error().message;
  EXPECT_EQ(
      masked(*visual),
      R"({"observation_id":"<id>","session_generation":"<id>","width":4,"height":2,)"
      R"("coordinate_space":"screenshot_pixels",)"
      R"("cursor_in_image":false,"content_type":"image/png","image_transform":{"origin":[0,0],"source_width":4,)"
      R"("source_height":2,"image_width":4,"image_height":2,"crop":[0.0,0.0,4.0,2.0]},"projection":{"kind":"visual",)"
      R"("fresh":true,"pointer_ready":true,"source_observation_id":null,"native_resolution":true,)"
      R"("consistency":"separate_capture_and_accessibility_samples"},"timing":{"capture_wait_ms":0,)"
      R"("accessibility_ms":0,)"
      R"("projection_ms":0,"encode_ms":0,"evidence_ms":0},"observation_ms":0,)"
      R"("capabilities":{"observation_references":1,)"
      R"("exact_target_text":{"supported":true,"editable_targets":true,"focused_multiline_document":false,)"
      R"("requires_verified_full_display_grant":false},"coordinate_window_geometry":false,)"
      R"("sequence_limits":{"computer":8,)"
      R"("browser":16,"deadline_seconds":60},"observation_projections":["auto","semantic","visual","combined"],)"
      R"("semantic_search":true,"semantic_actions":["invoke"],"supported_actions":["key","type","click",)"
      R"("double_click",)"
      R"("right_click","move","scroll","drag"],"text_input":{"transport":"quartz_unicode","utf8":true,)"
      R"("insertion":true,)"
      R"("selection_replacement":true,"line_break":"unavailable","set_entire_field_operation":null,)"
      R"("readback_required":true,)"
      R"("requires_verified_target":true}},"notice":"This image shows one shared screen. Request a semantic )"
      R"(observation for )"
      R"(supported Accessibility actions.","image_base64":"<image>","capture_display_ref":"display-1",)"
      R"("captured_at_ms":0,)"
      R"("image_bytes":75,"encode_ms":0,"windows":[{"window_ref":"w-<id>","name":"Editor","active":true,)"
      R"("geometry":{"verified":false,"reason":"global_coordinate_mapping_unavailable"},"placement":null,)"
      R"("display_ref":null,)"
      R"("display_refs":null,"visibility":null,"window_operations":null}],"displays":[{"display_ref":"display-1",)"
      R"("name":"Display 1","origin":[0,0],"width":4,"height":2}],"evidence_metadata":"<metadata>"})");

  const std::string id(visual->at("observation_id").as_string());
  auto crop = [&](json::Object region) {
    return native.observe(json::Object{{"projection", "visual"}, {"region", std::move(region)}});
  };
  // Takes two of the four columns, from x 1 up to 3, at full height. The transform gives them as
  // origin and size in source pixels, written as decimals.
  auto cut = crop({{"observation_id", id}, {"x", 1}, {"y", 0}, {"width", 2}, {"height", 2}});
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->at("projection").at("kind"), "crop");
  EXPECT_EQ(json::to_string(cut->at("image_transform").at("crop")), "[1.0,0.0,2.0,2.0]");
  EXPECT_EQ(cut->at("width"), 2);
  // The first crop published an observation of its own, so the id of the full image no longer
  // counts, although this region would fit inside it.
  EXPECT_EQ(code_of(crop({{"observation_id", id}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}})),
            "crop_observation_stale");
  const std::string cut_id(cut->at("observation_id").as_string());
  // Measured against the crop, which is 2 pixels wide: from x 1 a width of 2 would reach 3, one
  // past its edge.
  EXPECT_EQ(code_of(crop({{"observation_id", cut_id}, {"x", 1}, {"y", 0}, {"width", 2}, {"height", 2}})),
            "crop_invalid");
  // The fake shares a single display, published as display-1, so this reference names nothing.
  EXPECT_EQ(code_of(native.observe(json::Object{{"projection", "visual"}, {"display_ref", "display-2"}})),
            "display_reference_invalid");
}

// Reads the exact text of single targets. A limit of 3 publishes items 0, 1 and 2, one for each
// situation: no text sources at all, a source that can be read, and a source that is offered but
// fails in the helper.
TEST_F(NativeOverFake, TextReadsOfPublishedTargets) {
  auto shown = native.observe(json::Object{{"projection", "semantic"}, {"semantic_page", json::Object{{"limit", 3}}}});
  ASSERT_TRUE(shown) << shown.error().message;
  const std::string id(shown->at("observation_id").as_string());
  const auto& nodes = shown->at("accessibility").at("nodes").as_array();
  // The indexes below need three nodes, so the test stops here if there are fewer.
  ASSERT_EQ(nodes.size(), 3u);
  const std::string plain(nodes[0].at("target_ref").as_string());
  const std::string readable(nodes[1].at("target_ref").as_string());
  const std::string failing(nodes[2].at("target_ref").as_string());
  // extra is taken by value, so read_text can be added to it without changing the caller's table
  // row.
  auto read = [&](json::Object text, json::Object extra = {}) {
    extra["read_text"] = std::move(text);
    return native.observe(extra);
  };
  // Ties each request to the observation of the first page, so repeating one at the end of the
  // test shows when that id has gone out of date.
  auto request = [&](const std::string& target, const char* source = "accessible_name") {
    return json::Object{{"observation_id", id}, {"target_ref", target}, {"source", source}};
  };

  auto text = read(request(readable));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(masked(*text),
            R"({"observation_id":"<id>","session_generation":"<id>","projection":{"kind":"semantic",)"
            R"("source":"exact_target_read"},"exact_text":{"authority":false,"next_offset":null,"offset":0,)"
            R"("offset_unit":"unicode_scalar","source":"accessible_name","target_ref":"t-<id>","text":"Item 1",)"
            R"("truncated":false,"untrusted":true,"source_observation_id":"<id>","session_generation":"<id>",)"
            R"("consistency":"matching_live_reads"},"image_bytes":0})");
  // The answer keeps the id of the page it read from; a different id would mean that the read had
  // published something.
  EXPECT_EQ(text->at("observation_id"), json::Value(id.c_str()));
  // A read publishes nothing: the page it read from is still the current one.
  EXPECT_EQ(code_of(native.observe(json::Object{
                {"projection", "semantic"}, {"semantic_page", json::Object{{"observation_id", id}, {"offset", 1}}}})),
            "ok");

  // A target that was not shown and an observation that was not published get different codes. The
  // observation is judged before the source: the row with the id "other" also asks for a source
  // item 1 does not offer, and still gets text_observation_stale.
  const struct {
    const char* name;
    json::Object text;
    json::Object extra;
    std::string code;
  } cases[] = {
      {"a source the target does not offer", request(readable, "text"), {}, "text_read_unavailable"},
      {"a target without text sources", request(plain), {}, "text_read_unavailable"},
      {"the helper cannot read it", request(failing), {}, "text_read_unavailable"},
      {"a target never shown", request("t-unknown"), {}, "target_reference_unpublished"},
      {"an observation never published", {{"observation_id", "other"}, {"target_ref", readable}, {"source", "text"}},
       {}, "text_observation_stale"},
      {"a combined projection", request(readable), {{"projection", "combined"}}, "text_read_projection_unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(read(c.text, c.extra)), c.code) << c.name;

  // With a display, a fresh screenshot follows the read and carries it; it replaces the page read
  // from as what was published.
  auto visual = read(request(readable), json::Object{{"display_ref", "display-1"}});
  ASSERT_TRUE(visual) << visual.error().message;
  EXPECT_EQ(visual->at("projection").at("kind"), "combined");
  EXPECT_EQ(visual->at("exact_text").at("consistency"), "matching_reads_bracket_source_frame_not_atomic");
  // The text now names two observations: its own is the new screenshot, and source_observation_id
  // is the page whose target was read.
  EXPECT_EQ(visual->at("exact_text").at("observation_id"), visual->at("observation_id"));
  EXPECT_EQ(visual->at("exact_text").at("source_observation_id"), json::Value(id.c_str()));
  // The very request that succeeded at the start of the test; what changed in between is the
  // published observation.
  EXPECT_EQ(code_of(read(request(readable))), "text_observation_stale");
}

// A search goes through the helper's pages in turn and stops at the first page with a match, or at
// the end of the tree. A successful search publishes a new observation, so the order of the
// searches below matters.
TEST_F(NativeOverFake, SearchesPagesUntilAMatch) {
  auto search = [&](json::Object criteria) {
    return native.observe(json::Object{{"semantic_search", std::move(criteria)}});
  };
  // The first page holds eleven matches: eight are shown, and no further page is fetched.
  auto many = search({{"name", " ITEM 4 "}});
  // The name is trimmed, compared without regard to case and found inside longer names: " ITEM 4 "
  // matches Item 4 and Item 40 to Item 49, which makes eleven.
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->at("accessibility").at("nodes").as_array().size(), 8u);
  // The summary counts what matched and not what is shown, so 11 stands beside the 8 nodes above.
  // more_on_page tells of the three held back, and the cursor leads to the part of the tree not
  // yet searched.
  EXPECT_EQ(masked(many->at("semantic_search").as_object()),
            R"({"window_ref":"w-<id>","pages_scanned":1,"matches_on_page":11,"complete":false,"more_on_page":true,)"
            R"("next_tree_cursor":"cursor-1"})");

  // No match on the first page: the search goes on behind the cursor.
  auto last = search({{"name", "last"}, {"role", "AXButton"}});
  // No name on the first page contains "last", so the match is the single node behind cursor-1.
  // The record describes that second page alone: observed_nodes is 1, and semantic_actions is
  // empty because this node offers none.
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(
      masked(*last),
      R"({"observation_id":"<id>","session_generation":"<id>","accessibility":{"active_windows":[{"active":true,)"
      R"("geometry":{"verified":false,"reason":"global_coordinate_mapping_unavailable"},"name":"Editor",)"
      R"("window_ref":"w-<id>"}],)"
      R"("event_access":true,"node_enumeration":{"complete":true},"nodes":[{"window_ref":"w-<id>","name":"Last",)"
      R"("target_ref":"t-<id>","role":"AXButton"}],"text_input":true,"displays":[{"display_ref":"display-1",)"
      R"("name":"Display 1","origin":[0,0],"width":4,"height":2}],)"
      R"("model_projection":{"policy":"named_focus_or_semantic_target",)"
      R"("observed_nodes":1,"published_nodes":1,"omitted_uninformative_nodes":0,"source_data_normalized":false}},)"
      R"("projection":{"kind":"semantic","fresh":true},"timing":{"accessibility_ms":0,"capture_wait_ms":0,)"
      R"("encode_ms":0},)"
      R"("observation_ms":0,"image_bytes":0,"capabilities":{"observation_references":1,)"
      R"("exact_target_text":{"supported":true,)"
      R"("editable_targets":true,"focused_multiline_document":false,"requires_verified_full_display_grant":false},)"
      R"("coordinate_window_geometry":false,"sequence_limits":{"computer":8,"browser":16,"deadline_seconds":60},)"
      R"("observation_projections":["auto","semantic","visual","combined"],"semantic_search":true,)"
      R"("semantic_actions":[],)"
      R"("supported_actions":["key","type"],"text_input":{"transport":"quartz_unicode","utf8":true,"insertion":true,)"
      R"("selection_replacement":true,"line_break":"unavailable","set_entire_field_operation":null,)"
      R"("readback_required":true,)"
      R"("requires_verified_target":true}},"captured_at_ms":0,"semantic_search":{"window_ref":"w-<id>",)"
      R"("pages_scanned":2,)"
      R"("matches_on_page":1,"complete":true,"more_on_page":false,"next_tree_cursor":null},)"
      R"("evidence_metadata":"<metadata>"})");

  // Both ids come from the newest search, which makes them current for the first row of the table.
  const std::string id(last->at("observation_id").as_string());
  const std::string window(last->at("semantic_search").at("window_ref").as_string());
  // A name of just a space and a tab is empty once trimmed. It counts as a bad argument, not as a
  // search that matches every node.
  const struct {
    const char* name;
    json::Object criteria;
    std::string code;
  } cases[] = {
      {"the published foreground window", {{"name", "last"}, {"window_ref", window}, {"observation_id", id}}, "ok"},
      // That search made a newer observation the current one.
      {"a window of an earlier observation", {{"name", "last"}, {"window_ref", window}, {"observation_id", id}},
       "semantic_cursor_stale"},
      {"blank name", {{"name", " \t"}}, "invalid_observation_arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(search(c.criteria)), c.code) << c.name;
  // Unlike a name, a role has to match whole: "axbutto" is part of AXButton and still finds
  // nothing. A search without a match is a success with zero matches, reported after both pages
  // were read to the end.
  auto none = search({{"role", "axbutto"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("semantic_search").at("pages_scanned"), 2);
  EXPECT_EQ(none->at("semantic_search").at("matches_on_page"), 0);
  EXPECT_EQ(none->at("semantic_search").at("complete"), true);
}

// Feeds made-up records to References::annotate, which writes a target_ref into each node and
// remembers the element behind it. The node numbers are chosen so that the table overflows by a
// known amount and it is clear which entries had to go.
TEST(References, StableThenEvictedDownTo4096) {
  observation::References references;
  // Builds a record with count nodes numbered from first. Application, window and generation are
  // fixed, so the node number alone tells elements apart: observation(100, 4096) holds nodes 100
  // to 4195.
  auto observation = [](int first, int count) {
    json::Array nodes;
    for (int i = first; i < first + count; ++i) {
      nodes.push_back(json::Object{{"application", "1"}, {"window", "w"}, {"node", std::to_string(i)}});
    }
    return json::Object{{"session_generation", "g"}, {"accessibility", json::Object{{"nodes", std::move(nodes)}}}};
  };
  // Works on a record that annotate has already filled in; before that the nodes have no
  // target_ref, and at throws for a missing member.
  auto ref_of = [](const json::Object& o, std::size_t i) {
    return std::string(o.at("accessibility").at("nodes").as_array()[i].at("target_ref").as_string());
  };
  auto early = observation(0, 100);
  references.annotate(early);
  // The 100 entries already held and 4096 new ones make 4196, which is 100 over the limit.
  auto big = observation(100, 4096);
  references.annotate(big);
  EXPECT_EQ(references.size(), 4096u);  // the 100 seen first went
  auto recent = observation(4195, 1);
  references.annotate(recent);
  // big starts at node 100, so node 4195 sits at its index 4095. Being remembered, it gets the
  // same reference again.
  EXPECT_EQ(ref_of(recent, 0), ref_of(big, 4095));
  auto again = observation(0, 1);
  references.annotate(again);
  // Node 0 went with the early entries, so it counts as new and gets another reference. The
  // unchanged size below shows that one older entry made room for it.
  EXPECT_NE(ref_of(again, 0), ref_of(early, 0));
  EXPECT_EQ(references.size(), 4096u);
  // Another generation starts a new table.
  auto other = observation(4195, 1);
  other["session_generation"] = "h";
  references.annotate(other);
  // Application, window and node are those of recent, yet the reference differs because the
  // generation does. One entry remains, so the old table was dropped and not added to.
  EXPECT_NE(ref_of(other, 0), ref_of(recent, 0));
  EXPECT_EQ(references.size(), 1u);
}

}  // namespace
}  // namespace kovra::tools_computer
