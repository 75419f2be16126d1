/*
 * Runs whole model calls against a FakeProvider, from CallInputs through the attempts to a
 * Completion or an error. The fixture's run gathers the events given to the sink and the final
 * result, which tests compare with golden files or exact strings. Back-off waits on a ManualClock,
 * so a test that expects a retry runs the call on another thread and advances the clock itself. In
 * managed mode a cut call is settled by asking for its receipt, and receipt_completion is also
 * tested directly at the end.
 */
#include <gtest/gtest.h>

#include <future>

#include "golden.hpp"
#include "kovra/agent_model/attempts.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"
#include "support/fake_provider.hpp"

namespace kovra::agent_model::model {
namespace {

using agent_core::ports::ModelEvent;
using agent_types::context::Message;
using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;

// Serves as the idempotency key of the model request and as the last part of the receipt path.
constexpr const char* kRequestId = "0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6";

// Builds a small but complete call: one user message, one client tool and a target that agrees
// with the settings on provider and model. Tests add hosted tools or a snapshot to the returned
// value.
CallInputs inputs(AdapterKind adapter, const std::string& provider, const std::string& model,
                  const std::string& endpoint) {
  CallInputs in;
  in.system = "You are terse.";
  in.messages.push_back(Message::from_text("user", "What is in /tmp/a?"));
  agent_types::ToolDefinition read;
  read.id = "read_file";
  read.description = "Reads a file.";
  read.schema = *json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  in.direct_tools.push_back(read);
  in.request_id = kRequestId;
  in.settings.provider = provider;
  in.settings.model = model;
  in.settings.max_output_tokens = 1024;
  in.target = ClientTarget{ModelIdentity{adapter, model, false}, provider, endpoint,
                           crypto::SecretBuffer(std::string_view("sk-test"))};
  return in;
}

// Cuts the recorded stream into 53-byte pieces without regard to its frames, so events and their
// JSON straddle chunks. A file of 120 bytes would give pieces of 53, 53 and 14.
FakeReply replay(const std::string& file) {
  const std::string bytes = testing::read_data(file);
  FakeReply reply;
  for (std::size_t i = 0; i < bytes.size(); i += 53) reply.body.push_back({0ms, bytes.substr(i, 53)});
  return reply;
}

// run sets either completion or error, never both. The events are kept in both cases, so output
// delivered before a failure stays visible.
struct Outcome {
  std::string events;
  std::optional<Completion> completion;
  std::optional<Error> error;
};

// The audit without its measured times, which vary from run to run.
std::string audit_shape(json::Object audit) {
  // The audit is a copy, so masking leaves the caller's untouched. A timing member that is absent
  // or not an object passes through unchanged.
  if (auto* timing = audit.if_contains("timing"); timing && timing->is_object()) {
    for (auto& member : timing->as_object()) {
      // Only numbers are masked: a null or a string in place of a time still shows up in the
      // golden text.
      if (member.value().is_number()) member.value() = "<ms>";
    }
  }
  return json::to_pretty_string(audit);
}

class StreamCall : public ::testing::Test {
 protected:
  Outcome run(CallInputs in, bool managed = false) {
    // Shared with the sink, so the text lives as long as any copy of the sink does.
    auto events = std::make_shared<std::string>();
    agent_core::ports::ModelEventSink sink = [events](ModelEvent e) -> Result<void> {
      *events += e.to_json() + "\n";
      return ok();
    };
    // This clock moves only when a test advances it, so a call that backs off keeps run blocked
    // until another thread does so.
    AttemptOptions options{managed, clock, [] { return 0u; }};
    auto result = runtime.block_on(call_with_attempts(std::move(in), sink, {}, options));
    Outcome out{*events, std::nullopt, std::nullopt};
    if (result) {
      out.completion = std::move(result).value();
    } else {
      out.error.emplace(result.error());
    }
    return out;
  }

  // A failed call contributes only its events; the message, the incomplete flag and the audit
  // exist just for a completion.
  std::string golden_of(const Outcome& out) {
    std::string text = out.events;
    if (out.completion) {
      text += "message " + json::to_string(out.completion->message.to_value()) + "\n";
      text += "incomplete " + std::string(out.completion->incomplete ? "true" : "false") + "\n";
      text += "audit " + audit_shape(out.completion->audit) + "\n";
    }
    return text;
  }

  FakeProvider provider;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // Declared last and so destroyed first, before the clock and the provider that its work uses.
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
};

TEST_F(StreamCall, StreamsBecomeEngineEventsAndACompletion) {
  struct Case {
    AdapterKind adapter;
    const char* provider;
    const char* model;
    const char* frames;
    const char* golden;
  };
  const std::vector<Case> cases = {
      {AdapterKind::openai_resp, "openai", "gpt-5.1", "frames_openai_resp.sse", "call_openai_resp.txt"},
      {AdapterKind::anthropic, "anthropic", "claude-sonnet-4-5", "frames_anthropic.sse", "call_anthropic.txt"},
      {AdapterKind::gemini, "gemini", "gemini-2.5-pro", "frames_gemini.sse", "call_gemini.txt"},
      {AdapterKind::deepseek, "deepseek", "deepseek-chat", "frames_deepseek.sse", "call_deepseek.txt"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    provider.push(replay(c.frames));
    const Outcome out = run(inputs(c.adapter, c.provider, c.model, provider.base_url()));
    ASSERT_FALSE(out.error) << c.provider << ": " << out.error->message;
    testing::expect_golden(c.golden, golden_of(out));
    // The cases share one provider and take one request apiece, so request i belongs to case i.
    const auto request = provider.requests().at(i);
    EXPECT_EQ(request.headers.at("idempotency-key"), kRequestId);
    const auto body = *json::parse(request.body);
    // Only the anthropic body carries cache_control at its top level; the other three must not
    // have it.
    EXPECT_EQ(body.as_object().contains("cache_control"), std::string(c.provider) == "anthropic") << c.provider;
  }
}

TEST_F(StreamCall, HostedWebSearch) {
  CallInputs in = inputs(AdapterKind::openai_resp, "openai", "gpt-5", provider.base_url());
  in.settings.web_search.emplace();
  // run consumes its inputs, so the early calls get clones and in stays usable for the final one.
  EXPECT_EQ(run(in.clone()).error->message, "web_search_snapshot_required");  // nothing is sent
  EXPECT_TRUE(provider.requests().empty());
  // A single attempt without a snapshot finds out only when it assembles the answer.
  provider.push(replay("frames_openai_hosted.sse"));
  auto bare = runtime.block_on(stream_call(std::make_shared<const CallInputs>(in.clone()),
                                           std::make_shared<AttemptState>(), [](ModelEvent) { return ok(); }, {}));
  // The message differs from the one above, which tells the check made while assembling the answer
  // from the one made before sending.
  EXPECT_EQ(bare.error().message, "hosted_snapshot_required");

  auto snapshot = std::make_shared<hosted::ExecutionSnapshot>();
  snapshot->target_ = in.target.clone();
  snapshot->scope = std::string(64, 'c');
  snapshot->capability = hosted::capability("openai", "gpt-5");
  // The key is derived from the settings, so they must be complete by now; changing them later
  // would leave the snapshot describing a different call.
  snapshot->key = *hosted::ExecutionSnapshot::key_of(in.settings);
  snapshot->generation = hosted::CATALOG_GENERATION.load();
  in.snapshot = snapshot;
  provider.push(replay("frames_openai_hosted.sse"));
  const Outcome out = run(std::move(in));
  ASSERT_FALSE(out.error) << out.error->message;
  testing::expect_golden("call_openai_hosted.txt", golden_of(out));
  // The bare attempt above is also on record, so the request of interest is the last one, not the
  // first.
  const auto body = *json::parse(provider.requests().back().body);
  // The hosted tool follows the client tool read_file in the list, hence the last entry.
  EXPECT_EQ(json::to_string(body.at("tools").as_array().back()), R"({"type":"web_search"})");
  EXPECT_EQ(json::to_string(body.at("include")), R"(["reasoning.encrypted_content","web_search_call.action.sources"])");
}

TEST_F(StreamCall, GeneratedImagesJoinTheMessage) {
  CallInputs in = inputs(AdapterKind::openai_resp, "openai", "gpt-5.5", provider.base_url());
  in.settings.image_generation.emplace();
  in.settings.image_generation->model = "gpt-image-1";
  // This one setting must show up twice: as output_format in the request and as the mime type
  // image/webp of the resulting part.
  in.settings.image_generation->output_format = "webp";
  auto snapshot = std::make_shared<hosted::ExecutionSnapshot>();
  snapshot->target_ = in.target.clone();
  snapshot->scope = std::string(64, 'c');
  snapshot->capability = hosted::capability("openai", "gpt-5.5");
  // Computed after image_generation is filled in, because the key depends on those settings.
  snapshot->key = *hosted::ExecutionSnapshot::key_of(in.settings);
  snapshot->generation = hosted::CATALOG_GENERATION.load();
  in.snapshot = snapshot;
  provider.push(FakeReply::events({
      R"({"type":"response.created","response":{"id":"resp_i"}})",
      R"({"type":"response.image_generation_call.partial_image","item_id":"ig_1","partial_image_b64":"UEFSVA=="})",
      R"({"type":"response.completed","response":{"id":"resp_i","status":"completed",)"
      R"("output":[{"type":"image_generation_call","id":"ig_1","status":"completed","result":"SU1H"},)"
      R"({"type":"message","content":[{"type":"output_text","text":"Here."}]}]}})",
      R"({"type":"error","error":{"type":"overloaded_error"}})",  // after the end record: never read
  }));
  const Outcome out = run(std::move(in));
  ASSERT_FALSE(out.error) << out.error->message;
  const auto& parts = out.completion->message.parts;
  // The output lists the image before the text, yet in the message the text comes first, at index
  // 0, and the image last, at index 2.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].get<agent_types::context::Part::Text>()->text, "Here.");
  // get returns a pointer that must be checked before use, since a part of another kind has no
  // image to point to.
  const auto* image = parts[2].get<agent_types::context::Part::Image>();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->mime, "image/webp");
  // The result of the completed item is kept, not the data of the earlier partial image.
  EXPECT_EQ(image->data, "SU1H");
  // The digest is taken over the base64 text "SU1H" as received, not over the decoded bytes. The
  // audit entry identifies the image without repeating its data.
  EXPECT_EQ(json::to_string(out.completion->audit.at("image_generation").at("images")),
            R"([{"call_id":"ig_1","sha256":")" + sha256_hex("SU1H") + R"(","mime":"image/webp"}])");
  const json::Value body = *json::parse(provider.requests().back().body);
  EXPECT_EQ(body.at("tools").as_array().back().at("output_format"), "webp");
}

TEST_F(StreamCall, CancelledMidStream) {
  FakeReply stall = FakeReply::events({R"({"type":"response.output_text.delta","delta":"x"})"});
  stall.ending = FakeReply::Ending::stall;
  provider.push(stall);
  async::CancellationToken token;
  // Captured by value, the token still cancels the call, because copies of a token share one
  // state.
  agent_core::ports::ModelEventSink sink = [token](ModelEvent) -> Result<void> {
    token.cancel();  // the run stops as soon as output arrives
    return ok();
  };
  CallInputs in = inputs(AdapterKind::openai_resp, "openai", "gpt-5.1", provider.base_url());
  auto state = std::make_shared<AttemptState>();
  // stream_call is used directly because run passes an empty token and offers no access to the
  // attempt state.
  auto result = runtime.block_on(stream_call(std::make_shared<const CallInputs>(std::move(in)), state, sink, token));
  ASSERT_FALSE(result);
  // The delta counts as output even though the call then ended in a failure.
  EXPECT_TRUE(state->output_started.load());
  EXPECT_TRUE(provider.wait_client_closed(std::chrono::seconds(5)));
}

TEST_F(StreamCall, FailuresOfTheStream) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* message;
  };
  FakeReply cut = FakeReply::events({R"({"type":"response.output_text.delta","delta":"x"})"});
  cut.ending = FakeReply::Ending::cut;
  // The second and third rows send the same delta and differ in the ending: a body that closes
  // normally without an end record is an interrupted stream, while a broken connection leaves the
  // outcome uncertain. In the first row the error frame decides, although a completed response
  // follows it.
  const std::vector<Case> cases = {
      {"error frame before an end record",
       FakeReply::events(
           {R"({"type":"response.created","response":{"id":"resp_9"}})",
            R"({"type":"error","http_status":400,"error":{"message":"prompt is too long"}})",
            R"({"type":"response.completed","response":{"id":"resp_9","status":"completed","output":[]}})"}),
       "Model provider: context_overflow (HTTP 400)"},
      {"no end record", FakeReply::events({R"({"type":"response.output_text.delta","delta":"x"})"}),
       "Luồng model bị ngắt trước khi kết thúc; chưa thực thi tool."},
      {"cut stream", cut, "Model provider: model_response_uncertain"},
      {"stopped by a content filter",
       FakeReply::events({R"({"type":"response.incomplete","response":{"id":"r","status":"incomplete",)"
                          R"("incomplete_details":{"reason":"content_filter"},"output":[]}})"}),
       "Model trả output chưa hoàn chỉnh; chưa thực thi tool."},
      {"context overflow before the stream",
       FakeReply::text(400, R"({"error":{"type":"invalid_request_error","message":"prompt is too long"}})"),
       "Provider từ chối vì vượt context window."},
  };
  for (const auto& c : cases) {
    provider.push(c.reply);
    // The call is not managed, so a cut stream reports its uncertainty instead of looking for a
    // receipt.
    const Outcome out = run(inputs(AdapterKind::openai_resp, "mistery", "m", provider.base_url()));
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->message, c.message) << c.name;
  }
}

TEST_F(StreamCall, RateLimitsAreRetriedUnderTheSameKey) {
  provider.push(FakeReply::text(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})"));
  provider.push(replay("frames_openai_resp.sse"));
  // The call needs its own thread: it sleeps on the manual clock, which only this thread advances.
  auto call = std::async(std::launch::async, [&] {
    return run(inputs(AdapterKind::openai_resp, "openai", "gpt-5.1", provider.base_url()));
  });
  // The clock may be advanced only once the call is asleep on it. An earlier advance would pass
  // before the wait began, and the call could then sleep on with nobody to wake it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(provider.requests().size(), 1u);  // nothing is sent again before the back-off
  clock->advance(1000ms);
  const Outcome out = call.get();
  ASSERT_FALSE(out.error) << out.error->message;
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("idempotency-key"), kRequestId);
  EXPECT_EQ(requests[1].headers.at("idempotency-key"), kRequestId);
  // Key and body are both unchanged, so the resend is recognisably the same operation.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

// The service may refuse in its first frame, after announcing the response: no output reached the
// person yet, so the attempt is repeated although frames were seen.
TEST_F(StreamCall, BusyFrameBeforeAnyOutputIsRetried) {
  provider.push(FakeReply::events({R"({"type":"response.created","response":{"id":"resp_1"}})",
                                   R"({"type":"error","http_status":429,"error":{"code":"desktop_inference_busy"}})"}));
  provider.push(replay("frames_openai_resp.sse"));
  auto call = std::async(std::launch::async,
                         [&] { return run(inputs(AdapterKind::openai_resp, "kovra", "m", provider.base_url())); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1000ms);
  const Outcome out = call.get();
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(provider.requests().size(), 2u);

  // Once text reached the sink, the same refusal is final.
  provider.push(FakeReply::events({R"({"type":"response.output_text.delta","delta":"Hel"})",
                                   R"({"type":"error","http_status":429,"error":{"code":"desktop_inference_busy"}})"}));
  // Runs on the test thread, with nobody to advance the clock, because no back-off is expected.
  // The total of 3 requests, 2 from above and this one, confirms that nothing was sent again.
  const Outcome late = run(inputs(AdapterKind::openai_resp, "kovra", "m", provider.base_url()));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->message, "Model provider: provider_rate_limited (HTTP 429)");
  EXPECT_EQ(provider.requests().size(), 3u);
}

TEST_F(StreamCall, RateLimitWithoutBodyIsFinal) {
  // Unlike the 429 with a rate_limit_error body, which is retried, an empty body gives no error
  // type, and the call ends after one attempt.
  provider.push(FakeReply::text(429, ""));
  const Outcome out = run(inputs(AdapterKind::openai_resp, "openai", "gpt-5.1", provider.base_url()));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(provider.requests().size(), 1u);
  // With no body to read, code and type are null, and rate_limited can come only from the status.
  EXPECT_EQ(json::to_string(failure::failure_diagnostic(*out.error)),
            R"({"kind":"provider_rejected","http_status":429,"provider_code":null,"provider_error_type":null,)"
            R"("provider_issue":"rate_limited","attempts":1,"model_request_id":"0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6",)"
            R"("provider_receipt_id":null})");
}

TEST_F(StreamCall, UncertainOutcomesAreSettledThroughTheReceipt) {
  // Cut after the provider announced the response: the receipt stands for the answer.
  FakeReply cut =
      FakeReply::events({R"({"type":"response.created","response":{"id":"resp_7","status":"in_progress"}})"});
  cut.ending = FakeReply::Ending::cut;
  provider.push(cut);
  // Answers the receipt lookup that follows the cut, not a second model request.
  provider.push(FakeReply::text(
      200, R"({"id":"resp_7","status":"completed","output":[{"type":"message","content":[{"type":"output_text",)"
           R"("text":"Done."}]}],"usage":{"input_tokens":3}})"));
  const Outcome settled = run(inputs(AdapterKind::openai_resp, "openai", "gpt-5.1", provider.base_url()), true);
  ASSERT_FALSE(settled.error) << settled.error->message;
  EXPECT_EQ(json::to_string(settled.completion->message.to_value()),
            R"({"role":"assistant","provider":"openai:gpt-5.1","parts":[{"kind":"text","text":"Done."}]})");
  // Compared without audit_shape, since an audit rebuilt from a receipt holds no measured times.
  // receipt_reconciled marks where the answer came from.
  EXPECT_EQ(
      json::to_string(settled.completion->audit),
      R"({"model_request_id":"0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6","response_id":"resp_7","receipt_reconciled":true,)"
      R"("usage":{"input_tokens":3},"provider":"openai","model":"gpt-5.1"})");
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  // The lookup goes by the request id that the caller chose, not by the provider's resp_7, so it
  // also works when no frame ever arrived.
  EXPECT_EQ(requests[1].target, std::string("/receipts/") + kRequestId);
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer sk-test");

  // Cut before any frame, and the service says it never got the operation: sent again once.
  FakeReply empty;
  empty.ending = FakeReply::Ending::cut;
  provider.push(empty);
  FakeReply absent = FakeReply::text(404, "");
  // The header states the absence explicitly, in addition to the 404 status.
  absent.headers.push_back({"x-kovra-operation-receipt", "absent-v1"});
  provider.push(absent);
  provider.push(replay("frames_openai_resp.sse"));
  auto call = std::async(std::launch::async, [&] {
    return run(inputs(AdapterKind::openai_resp, "openai", "gpt-5.1", provider.base_url()), true);
  });
  // The receipt is looked up without a sleep; the single wait lies between that answer and the
  // resend.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1000ms);
  const Outcome replayed = call.get();
  ASSERT_FALSE(replayed.error) << replayed.error->message;
  requests = provider.requests();
  // Two requests come from the first half and three from this one: the cut attempt, the lookup and
  // the resend under the same key.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].headers.at("idempotency-key"), kRequestId);
}

}  // namespace
}  // namespace kovra::agent_model::model

namespace kovra::agent_model::model {
namespace {

TEST(ReceiptCompletion, WhatAReceiptStandsFor) {
  agent_types::settings::Settings settings;
  settings.provider = "deepseek";
  settings.model = "deepseek-v4-pro";
  agent_types::ToolDefinition search;
  // On the wire this tool is called kovra_client_search_0; "search" is only its internal id, and
  // the rows below depend on the difference.
  search.id = "search";
  const std::vector<agent_types::ToolDefinition> tools = {search};
  struct Case {
    const char* receipt;
    const char* expected;  // "none", "error: <text>", or the message's parts
    // The response id announced before the cut, if there was one. A receipt with another id is
    // refused, as r1 is where r2 was expected.
    std::optional<std::string> expected_id = std::nullopt;
  };
  // A receipt cut off at max_output_tokens keeps its text but loses its function call, while one
  // stopped by a content filter stands for nothing. A call still in_progress voids even a
  // completed receipt, though an absent or null status is accepted. The wire name
  // kovra_client_search_0 maps back to search and the unknown name "other" passes unchanged, but a
  // bare "search" is an error because it was never the advertised wire name.
  const std::vector<Case> cases = {
      {R"({"id":"r1","status":"in_progress","output":[]})", "none"},
      {R"({"id":"r1","status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})", "none"},
      {R"({"id":"r1","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
       R"("output":[{"type":"message","content":[{"type":"output_text","text":"cut"}]},{"type":"function_call",)"
       R"("call_id":"c","name":"x","arguments":"{}"}]})",
       R"(incomplete [{"kind":"text","text":"cut"}])"},
      {R"({"id":"r1","status":"completed","output":[{"type":"function_call","call_id":"c","name":"x",)"
       R"("arguments":"{}","status":"in_progress"}]})",
       "none"},
      {R"({"id":"r1","status":"completed","output":[{"type":"function_call","call_id":"c",)"
       R"("name":"kovra_client_search_0","arguments":"{}"},{"type":"function_call","call_id":"d","name":"other",)"
       R"("arguments":"{\"a\":1}","status":null}]})",
       R"(complete [{"kind":"call","id":"c","name":"search","args":{},"signature":null},{"kind":"call","id":"d",)"
       R"("name":"other","args":{"a":1},"signature":null}])"},
      {R"({"id":"r1","status":"completed","output":[{"type":"function_call","call_id":"c","name":"search",)"
       R"("arguments":"{}"}]})",
       "error: unadvertised_wire_tool_identity"},
      {R"({"id":"r.1","status":"completed","output":[]})", "error: Missing provider receipt identity"},
      {R"({"id":"r1","status":"completed","output":[]})", "error: Provider receipt identity changed",
       std::string("r2")},
      {R"({"id":"r1","status":"completed"})", "error: Provider receipt is missing output"},
  };
  for (const auto& c : cases) {
    // The result nests two answers: a failed Result is a receipt that must not be used, and an
    // empty optional is a valid receipt that settles nothing. The branches below test them in that
    // order, before reading the completion.
    auto got = receipt_completion("req", c.expected_id, settings, tools, *json::parse(c.receipt), "", "responses");
    std::string text;
    if (!got) {
      text = "error: " + got.error().message;
    } else if (!*got) {
      text = "none";
    } else {
      const json::Value message = (*got)->message.to_value();
      text = std::string((*got)->incomplete ? "incomplete " : "complete ") + json::to_string(message.at("parts"));
    }
    EXPECT_EQ(text, c.expected) << c.receipt;
  }
}

}  // namespace
}  // namespace kovra::agent_model::model
