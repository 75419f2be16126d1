#include <gtest/gtest.h>

#include "kovra/agent_model/hosted_capture.hpp"

namespace kovra::agent_model::hosted {
namespace {

std::vector<HostedActivity> feed(Capture& capture, std::initializer_list<const char*> frames) {
  std::vector<HostedActivity> all;
  for (const char* f : frames) {
    auto got = capture.frame(*json::parse(f));
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

std::string statuses(const std::vector<HostedActivity>& activities) {
  std::string out;
  for (const auto& a : activities) out += a.id + ":" + a.status + (a.query ? ":" + *a.query : "") + " ";
  return out;
}

TEST(HostedCapture, ResponsesWebSearch) {
  Capture capture("openai");
  const auto activities = feed(
      capture,
      {
          R"({"type":"response.created","response":{"id":"resp_1"}})",
          R"({"type":"response.web_search_call.in_progress","item_id":"ws_1"})",
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_1",)"
          R"("status":"completed","action":{"type":"search","query":"kovra","sources":[{"url":"https://a.example/",)"
          R"("title":"A"},{"url":"ftp://b.example/"},{"url":"https://a.example/"}]}}})",
          R"({"type":"response.content_part.added","part":{"type":"output_text"}})",
          R"({"type":"response.output_text.annotation.added","annotation":{"url":"https://a.example/","title":"A"}})",
          R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":9},"output":[
          {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"kovra","sources":[{"url":"https://a.example/","title":"A"}]}},
          {"type":"message","content":[{"type":"output_text","text":"Xin chào","annotations":[{"url":"https://a.example/","title":"A","start_index":0,"end_index":3}]},
                                       {"type":"output_text","text":"more","annotations":[{"url":"https://c.example/","start_index":1,"end_index":2}]}]}]}})",
      });
  EXPECT_EQ(statuses(activities), "ws_1:running ws_1:completed:kovra ");
  EXPECT_EQ(capture.text_parts(), 1u);
  const auto pending = capture.take_pending_citations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(capture.take_pending_citations().empty());
  auto transcript = capture.finish(std::string(64, 's'), "responses");
  ASSERT_TRUE(transcript) << transcript.error().message;
  EXPECT_EQ(transcript->response_id, "resp_1");
  ASSERT_EQ(transcript->sources.size(), 1u);
  ASSERT_EQ(transcript->citations.size(), 2u);
  // "Xin chào" is 8 characters; the second part starts after a 2-character separator.
  EXPECT_EQ(transcript->citations[1].start, 11u);
  EXPECT_EQ(transcript->citations[1].end, 12u);
  EXPECT_EQ(transcript->citations[1].title, "https://c.example/");
  EXPECT_EQ(json::to_string(transcript->usage), R"({"input_tokens":9})");
}

TEST(HostedCapture, MessagesWebSearchAndBlocks) {
  Capture capture("anthropic");
  const auto activities = feed(
      capture,
      {
          R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":5}}})",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srv_1",)"
          R"("name":"web_search","input":{}}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
          R"("partial_json":"{\"query\": \"ko"}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"vra\"}"}})",
          R"({"type":"content_block_stop","index":0})",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result",)"
          R"("tool_use_id":"srv_1","content":[{"type":"web_search_result","url":"https://a.example/","title":"A"}]}})",
          R"({"type":"content_block_stop","index":1})",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hello"}})",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta",)"
          R"("citation":{"type":"web_search_result_location","url":"https://a.example/","title":"A",)"
          R"("cited_text":"x"}}})",
          R"({"type":"content_block_stop","index":2})",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})",
          R"({"type":"message_stop"})",
      });
  EXPECT_EQ(statuses(activities), "srv_1:running srv_1:running:kovra srv_1:completed:kovra ");
  auto transcript = capture.finish("scope", "messages");
  ASSERT_TRUE(transcript) << transcript.error().message;
  EXPECT_EQ(json::to_string(transcript->items[0]),
            R"({"type":"server_tool_use","id":"srv_1","name":"web_search","input":{"query":"kovra"}})");
  ASSERT_EQ(transcript->citations.size(), 1u);
  EXPECT_EQ(transcript->citations[0].start, 0u);  // no indices: the whole text block
  EXPECT_EQ(transcript->citations[0].end, 5u);
  EXPECT_EQ(json::to_string(transcript->usage), R"({"input_tokens":5,"output_tokens":7})");
  EXPECT_EQ(transcript->activities.size(), 1u);
  EXPECT_FALSE(transcript->continuation);
}

std::string image_item(const std::string& id, const std::string& result, const char* format = "png") {
  return R"({"type":"response.output_item.done","output_index":)" +
         std::to_string(std::hash<std::string>{}(id) % 1000) + R"(,"item":{"type":"image_generation_call","id":")" +
         id + R"(","status":"completed","output_format":")" + format + R"(","result":")" + result + R"("}})";
}

TEST(HostedCapture, GeneratedImages) {
  Capture capture("openai");
  capture.with_image_mime("image/webp");
  capture.frame(*json::parse(image_item("ig_0", "QUJD", "PNG")));
  capture.frame(*json::parse(image_item("ig_0", "QUJD")));  // repeated: recorded once
  for (int i = 1; i < 16; ++i) capture.frame(*json::parse(image_item("ig_" + std::to_string(i), "QUJD", "jpeg")));
  const auto activities = capture.frame(*json::parse(image_item("ig_16", "QUJD")));
  capture.frame(*json::parse(R"({"type":"response.completed","response":{"id":"r"}})"));
  EXPECT_EQ(capture.finish("s", "responses").error().message, "image_generation_too_many_images");
  const auto images = capture.take_images();
  ASSERT_EQ(images.size(), 16u);
  EXPECT_EQ(images[0].mime, "image/webp");  // "PNG" is not a known format
  EXPECT_EQ(images[1].mime, "image/jpeg");
  EXPECT_EQ(images[0].sha256, "d9cae0dbdbf078b2020e2abe5fcd74bc1edba83c35f6b8a86d638ed9b8d3d1f9");
  bool failed = false;
  for (const auto& a : activities) failed = failed || (a.id == "ig_16" && a.status == "failed");
  EXPECT_TRUE(failed);  // refused: no image reference, so the call failed

  Capture big("openai");
  big.frame(*json::parse(image_item("ig_a", std::string(8000000, 'A'))));
  EXPECT_EQ(big.take_images().size(), 1u);
  big.frame(*json::parse(image_item("ig_b", std::string(8000001, 'A'))));
  big.frame(*json::parse(R"({"type":"response.completed","response":{"id":"r"}})"));
  EXPECT_EQ(big.finish("s", "responses").error().message, "image_generation_output_too_large");
}

TEST(HostedCapture, FrameBudget) {
  const std::string overhead = R"({"type":"x","pad":""})";
  const json::Object exact{{"type", "x"}, {"pad", std::string(kFrameBudget - overhead.size(), 'p')}};
  Capture capture("openai");
  capture.frame(exact);  // exactly at the budget: still read
  EXPECT_TRUE(capture.saw_frame());
  EXPECT_EQ(capture.finish("s", "responses").error().message, "hosted_response_incomplete");
  capture.frame(json::Object{});  // over it
  EXPECT_EQ(capture.finish("s", "responses").error().message, "hosted_response_limit_exceeded");

  // Partial images never count and are never kept.
  Capture images("openai");
  const json::Object partial{{"type", "response.image_generation_call.partial_image"},
                             {"item_id", "ig"},
                             {"partial_image_b64", std::string(kFrameBudget, 'A')}};
  EXPECT_EQ(images.frame(partial).size(), 1u);
  images.frame(*json::parse(R"({"type":"response.completed","response":{"id":"r"}})"));
  EXPECT_TRUE(images.finish("s", "responses"));
}

TEST(HostedCapture, FinishChecksAndFlags) {
  struct Case {
    const char* name;
    std::vector<const char*> frames;
    const char* error;  // "" when a transcript comes back
  };
  const std::vector<Case> cases = {
      {"no terminal frame", {R"({"type":"message_start","message":{"id":"m"}})"}, "hosted_response_incomplete"},
      {"failed response",
       {R"({"type":"response.failed","response":{"id":"r","error":{"code":"server_error"}}})"},
       "hosted_response_incomplete"},
      {"error then completed",
       {R"({"type":"error","error":{"type":"overloaded_error"}})",
        R"({"type":"response.completed","response":{"id":"r"}})"},
       ""},
      {"unfinished block input",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s",)"
        R"("name":"web_search"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"},
       "hosted_response_incomplete"},
      {"open input at the token limit",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s",)"
        R"("name":"web_search"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", R"({"type":"message_stop"})"},
       ""},
      {"open input",
       {R"({"type":"content_block_delta","index":3,"delta":{"partial_json":"{"}})", R"({"type":"message_stop"})"},
       "hosted_response_incomplete"},
  };
  for (const auto& c : cases) {
    Capture capture("anthropic");
    for (const char* f : c.frames) capture.frame(*json::parse(f));
    auto t = capture.finish("s", "messages");
    EXPECT_EQ(t ? std::string() : t.error().message, c.error) << c.name;
  }

  Capture first("anthropic");
  first.frame(*json::parse(R"({"type":"error","error":{"type":"mystery"}})"));
  EXPECT_FALSE(first.saw_frame());
  EXPECT_FALSE(first.recorded_failure()->mid_stream);

  Capture paused("anthropic");
  paused.frame(*json::parse(R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"));
  paused.frame(*json::parse(R"({"type":"message_stop"})"));
  EXPECT_TRUE(paused.finish("s", "messages")->continuation);
  paused.frame(*json::parse(R"({"type":"message_delta","delta":{}})"));
  EXPECT_TRUE(paused.audit("s", "messages").continuation);
  paused.frame(*json::parse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"));
  EXPECT_FALSE(paused.audit("s", "messages").continuation);
}

TEST(HostedCapture, ActivityUrls) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://a.example/x", true}, {"http://a.example/", true}, {"ftp://a.example/", false},
      {"https://u:p@a.example/", false}, {"https://u@a.example/", false}, {"not a url", false},
  };
  for (const auto& [url, safe] : cases) EXPECT_EQ(safe_activity_url(url), safe) << url;
  EXPECT_FALSE(safe_activity_url("https://a.example/" + std::string(4096, 'x')));

  Capture deepseek("deepseek");
  const auto a = deepseek.frame(*json::parse(
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws_9",)"
      R"("action":{"type":"open_page","url":"https://a.example/p#ws_call_id=ws_9","queries":["ws_call_id=ws_9",)"
      R"("q1"]}}})"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].url, "https://a.example/p");
  EXPECT_EQ(a[0].queries, std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace kovra::agent_model::hosted
