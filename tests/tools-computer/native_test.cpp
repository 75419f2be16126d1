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
  if (v.is_array()) {
    for (auto& e : v.get_array()) mask(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, value] : v.get_object()) {
    if (key == "observation_id" || key == "session_generation" || key == "source_observation_id") {
      if (value.is_string()) value = "<id>";
    } else if (key == "target_ref" || key == "window_ref") {
      if (value.is_string()) value = std::string(value.get_string()).substr(0, 2) + "<id>";
    } else if (key == "captured_at_ms" || key.ends_with("_ms")) {
      value = 0;
    } else if (key == "image_base64") {
      value = "<image>";
    } else if (key == "evidence_metadata") {
      value = "<metadata>";
    } else {
      mask(value);
    }
  }
}

std::string masked(const json::Object& record) {
  json::Value v = record;
  mask(v);
  return json::to_string(v);
}

class NativeOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientTimes times;
    times.hello = 2s;
    times.connect = 2s;
    auto session =
        CaptureSession::start(KOVRA_FAKE_HELPER, {"KOVRA_FAKE=ax=tree"}, async::CancellationToken(), times);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(native.install(std::move(*session)));
  }

  std::string code_of(const Result<json::Object>& r) {
    if (r) return "ok";
    auto rejected = tools_common::device_error::ObservationRejected::from(r.error());
    return rejected ? rejected->code : r.error().message;
  }

  Native native;
};

TEST_F(NativeOverFake, SemanticPagesFollowWhatWasPublished) {
  auto first = native.observe(json::Object{});
  ASSERT_TRUE(first) << first.error().message;
  const auto id = std::string(first->at("observation_id").as_string());
  EXPECT_EQ(first->at("accessibility").at("nodes").as_array().size(), 48u);
  EXPECT_EQ(json::to_string(first->at("semantic_page").at("next_offset")), "48");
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
  EXPECT_EQ(last->at("observation_id"), json::Value(id.c_str()));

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
  for (const auto& c : cases) EXPECT_EQ(code_of(page(c.request)), c.code) << c.name;

  // The same element keeps its reference in a later observation.
  auto again = native.observe(json::Object{});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("accessibility").at("nodes").as_array()[0].at("target_ref"), json::Value(shown_target.c_str()));
  EXPECT_NE(again->at("observation_id"), json::Value(id.c_str()));
}

TEST_F(NativeOverFake, GoldenSemanticRecord) {
  auto record = native.observe(
      json::Object{{"projection", "semantic"}, {"semantic_page", json::Object{{"limit", 1}}}});
  ASSERT_TRUE(record) << record.error().message;
  // Removing the internal members moves each object's last member into the gap.
  EXPECT_EQ(
      masked(*record),
      R"({"observation_id":"<id>","session_generation":"<id>","accessibility":{"active_windows":[{"active":true,)"
      R"("geometry":{"verified":false,"reason":"global_coordinate_mapping_unavailable"},"name":"Editor","window_ref":"w-<id>"}],)"
      R"("event_access":true,"node_enumeration":{"complete":false,"next_cursor":"cursor-1"},"nodes":[{"window_ref":"w-<id>",)"
      R"("name":"Item 0","target_ref":"t-<id>","role":"AXButton","semantic_operations":["invoke"]}],"text_input":true,)"
      R"("displays":[{"display_ref":"display-1","name":"Display 1","origin":[0,0],"width":4,"height":2}],)"
      R"("model_projection":{"policy":"named_focus_or_semantic_target","observed_nodes":50,"published_nodes":50,)"
      R"("omitted_uninformative_nodes":0,"source_data_normalized":false}},"projection":{"kind":"semantic","fresh":true},)"
      R"("timing":{"accessibility_ms":0,"capture_wait_ms":0,"encode_ms":0},"observation_ms":0,"image_bytes":0,)"
      R"("capabilities":{"observation_references":1,"exact_target_text":{"supported":true,"editable_targets":true,)"
      R"("focused_multiline_document":false,"requires_verified_full_display_grant":false},"coordinate_window_geometry":false,)"
      R"("sequence_limits":{"computer":8,"browser":16,"deadline_seconds":60},"observation_projections":["auto","semantic",)"
      R"("visual","combined"],"semantic_search":true,"semantic_actions":["invoke"],"supported_actions":["key","type"],)"
      R"("text_input":{"transport":"quartz_unicode","utf8":true,"insertion":true,"selection_replacement":true,)"
      R"("line_break":"unavailable","set_entire_field_operation":null,"readback_required":true,"requires_verified_target":true}},)"
      R"("captured_at_ms":0,"semantic_page":{"offset":0,"next_offset":1,"next_window_offset":null,"observation_id":"<id>",)"
      R"("window_ref":null,"target_ref":null,"next_tree_cursor":null,"tree_complete":false},"evidence_metadata":"<metadata>"})");
}

TEST_F(NativeOverFake, GoldenVisualRecordAndCrop) {
  auto visual = native.observe(json::Object{{"projection", "visual"}});
  ASSERT_TRUE(visual) << visual.error().message;
  EXPECT_EQ(
      masked(*visual),
      R"({"observation_id":"<id>","session_generation":"<id>","width":4,"height":2,"coordinate_space":"screenshot_pixels",)"
      R"("cursor_in_image":false,"content_type":"image/png","image_transform":{"origin":[0,0],"source_width":4,)"
      R"("source_height":2,"image_width":4,"image_height":2,"crop":[0.0,0.0,4.0,2.0]},"projection":{"kind":"visual",)"
      R"("fresh":true,"pointer_ready":true,"source_observation_id":null,"native_resolution":true,)"
      R"("consistency":"separate_capture_and_accessibility_samples"},"timing":{"capture_wait_ms":0,"accessibility_ms":0,)"
      R"("projection_ms":0,"encode_ms":0,"evidence_ms":0},"observation_ms":0,"capabilities":{"observation_references":1,)"
      R"("exact_target_text":{"supported":true,"editable_targets":true,"focused_multiline_document":false,)"
      R"("requires_verified_full_display_grant":false},"coordinate_window_geometry":false,"sequence_limits":{"computer":8,)"
      R"("browser":16,"deadline_seconds":60},"observation_projections":["auto","semantic","visual","combined"],)"
      R"("semantic_search":true,"semantic_actions":["invoke"],"supported_actions":["key","type","click","double_click",)"
      R"("right_click","move","scroll","drag"],"text_input":{"transport":"quartz_unicode","utf8":true,"insertion":true,)"
      R"("selection_replacement":true,"line_break":"unavailable","set_entire_field_operation":null,"readback_required":true,)"
      R"("requires_verified_target":true}},"notice":"This image shows one shared screen. Request a semantic observation for )"
      R"(supported Accessibility actions.","image_base64":"<image>","capture_display_ref":"display-1","captured_at_ms":0,)"
      R"("image_bytes":75,"encode_ms":0,"windows":[{"window_ref":"w-<id>","name":"Editor","active":true,)"
      R"("geometry":{"verified":false,"reason":"global_coordinate_mapping_unavailable"},"placement":null,"display_ref":null,)"
      R"("display_refs":null,"visibility":null,"window_operations":null}],"displays":[{"display_ref":"display-1",)"
      R"("name":"Display 1","origin":[0,0],"width":4,"height":2}],"evidence_metadata":"<metadata>"})");

  const std::string id(visual->at("observation_id").as_string());
  auto crop = [&](json::Object region) {
    return native.observe(json::Object{{"projection", "visual"}, {"region", std::move(region)}});
  };
  auto cut = crop({{"observation_id", id}, {"x", 1}, {"y", 0}, {"width", 2}, {"height", 2}});
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->at("projection").at("kind"), "crop");
  EXPECT_EQ(json::to_string(cut->at("image_transform").at("crop")), "[1.0,0.0,2.0,2.0]");
  EXPECT_EQ(cut->at("width"), 2);
  EXPECT_EQ(code_of(crop({{"observation_id", id}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}})),
            "crop_observation_stale");
  const std::string cut_id(cut->at("observation_id").as_string());
  EXPECT_EQ(code_of(crop({{"observation_id", cut_id}, {"x", 1}, {"y", 0}, {"width", 2}, {"height", 2}})),
            "crop_invalid");
  EXPECT_EQ(code_of(native.observe(json::Object{{"projection", "visual"}, {"display_ref", "display-2"}})),
            "display_reference_invalid");
}

TEST(References, StableThenEvictedDownTo4096) {
  observation::References references;
  auto observation = [](int first, int count) {
    json::Array nodes;
    for (int i = first; i < first + count; ++i) {
      nodes.push_back(json::Object{{"application", "1"}, {"window", "w"}, {"node", std::to_string(i)}});
    }
    return json::Object{{"session_generation", "g"}, {"accessibility", json::Object{{"nodes", std::move(nodes)}}}};
  };
  auto ref_of = [](const json::Object& o, std::size_t i) {
    return std::string(o.at("accessibility").at("nodes").as_array()[i].at("target_ref").as_string());
  };
  auto early = observation(0, 100);
  references.annotate(early);
  auto big = observation(100, 4096);
  references.annotate(big);
  EXPECT_EQ(references.size(), 4096u);  // the 100 seen first went
  auto recent = observation(4195, 1);
  references.annotate(recent);
  EXPECT_EQ(ref_of(recent, 0), ref_of(big, 4095));
  auto again = observation(0, 1);
  references.annotate(again);
  EXPECT_NE(ref_of(again, 0), ref_of(early, 0));
  EXPECT_EQ(references.size(), 4096u);
  // Another generation starts a new table.
  auto other = observation(4195, 1);
  other["session_generation"] = "h";
  references.annotate(other);
  EXPECT_NE(ref_of(other, 0), ref_of(recent, 0));
  EXPECT_EQ(references.size(), 1u);
}

}  // namespace
}  // namespace kovra::tools_computer
