/*
 * Checks the wire codecs in both directions against golden files. One fixed conversation is
 * encoded for each adapter in kAll, and recorded SSE frames of four adapters are replayed in small
 * pieces and decoded into events. stream_all is the shared path: it opens a stream, pulls events
 * until the end or an error, and returns events, raw frames and error together. The conversation,
 * options and targets are rebuilt with the same values on each use, which lets a body that was
 * sent be compared with one built directly.
 */
#include <gtest/gtest.h>

#include "golden.hpp"
#include "kovra/agent_model/codec.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/provider_client.hpp"
#include "kovra/base/async/runtime.hpp"
#include "support/fake_provider.hpp"

namespace kovra::agent_model {
namespace {

using namespace chat;
using testing::FakeProvider;
using testing::FakeReply;

// A distinctive text, so that the tests can search request bodies and failure messages for it. The
// credential table and the 401 reply below spell it out again and must change with it.
constexpr std::string_view kKey = "sk-secret-123";

// One conversation with a system text, an image, reasoning, a tool call and its answer.
Request conversation() {
  Request r;
  r.system = "You are terse.";
  r.messages.push_back(
      Message{Role::user, {Text{"What is in /tmp/a?"}, Binary{"image/png", "iVBORw0KGgo=", false, std::nullopt}}});
  // The signature appears twice, as a part of its own and inside the tool call, so an encoder has
  // to cope with both places. The id call_0 ties this call to the tool message that follows.
  r.messages.push_back(Message{Role::assistant,
                               {ReasoningContent{"Need the file."}, ThoughtSignature{"sig-0"}, Text{"Reading it."},
                                ToolCall{"call_0", "read_file", *json::parse(R"({"path":"/tmp/a"})"),
                                         std::vector<std::string>{"sig-0"}}}});
  // The content is JSON text and not bare text, hence the inner quotes around hello.
  r.messages.push_back(Message{Role::tool, {ToolResponse{"call_0", std::nullopt, R"("hello")"}}});
  r.messages.push_back(Message{Role::user, {Text{"Thanks. Summarise."}}});
  r.tools.push_back(ToolDeclaration{
      "read_file", "Reads a file.",
      *json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"), false});
  // This declaration differs from read_file in its final flag and in having no required list, so
  // both forms reach the encoders.
  r.tools.push_back(ToolDeclaration{"web_fetch", "Fetches a page.",
                                    *json::parse(R"({"type":"object","properties":{"url":{"type":"string"}}})"), true});
  return r;
}

Options options() {
  Options o;
  o.max_output_tokens = 1024;
  o.reasoning_effort = "high";
  return o;
}

// The final branch is a catch-all: openai_resp, open_router, groq, xai and mistral all use
// gpt-5.1. The provider id is simply the adapter's name. The model ids show up in results, for
// example in the gemini request path.
ClientTarget target(AdapterKind kind, const std::string& endpoint) {
  const std::string model = kind == AdapterKind::anthropic ? "claude-sonnet-4-5"
                            : kind == AdapterKind::gemini  ? "gemini-2.5-pro"
                            : kind == AdapterKind::deepseek ? "deepseek-chat"
                                                            : "gpt-5.1";
  return ClientTarget{ModelIdentity{kind, model, false}, std::string(name(kind)), endpoint, crypto::SecretBuffer(kKey)};
}

// Kept by hand: a new adapter kind is not covered until it is added here along with its golden
// request file.
constexpr AdapterKind kAll[] = {AdapterKind::openai_resp, AdapterKind::anthropic, AdapterKind::gemini,
                                AdapterKind::deepseek,    AdapterKind::open_router, AdapterKind::groq,
                                AdapterKind::xai,         AdapterKind::mistral};

TEST(Codec, RequestBodiesForOneConversation) {
  for (AdapterKind kind : kAll) {
    const auto t = target(kind, "https://provider.example/v1/");
    auto built = build_request(t, conversation(), options());
    ASSERT_TRUE(built) << name(kind) << ": " << built.error().message;
    // Parsing and printing again makes the golden text independent of the encoder's whitespace and
    // gives readable differences.
    const std::string pretty = json::to_pretty_string(*json::parse(built->body)) + "\n";
    testing::expect_golden("request_" + std::string(name(kind)) + ".json", "POST " + built->url + "\n" + pretty);
    // The credential travels in a header, so it must not turn up anywhere in the body.
    EXPECT_EQ(built->body.find(kKey), std::string::npos) << name(kind);
  }
}

// Turns one event into stable text for the golden files. A new alternative of StreamEvent needs
// its own branch, because the chain has no fallback return.
std::string render(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Start>) return "start";
        if constexpr (std::is_same_v<V, TextChunk>) return "text " + v.text;
        if constexpr (std::is_same_v<V, ReasoningChunk>) return "reasoning " + v.text;
        if constexpr (std::is_same_v<V, ThoughtSignatureChunk>) return "signature " + v.signature;
        if constexpr (std::is_same_v<V, ToolCallChunk>) {
          // The brackets keep an empty call id or function name visible.
          return "tool [" + v.call_id + "] [" + v.fn_name + "] " + json::to_string(v.arguments);
        }
        if constexpr (std::is_same_v<V, End>) {
          // Absent fields are written as "none" rather than skipped, so a value that goes missing
          // changes the golden text.
          std::string out = "end stop=" + std::string(v.stop_reason ? name(*v.stop_reason) : "none");
          out += " id=" + v.response_id.value_or("none");
          out += "\n  usage " + (v.usage ? json::to_string(to_value(*v.usage)) : std::string("none"));
          if (v.parts) {
            for (const auto& p : *v.parts) out += "\n  part " + json::to_string(to_value(p));
          }
          out += "\n  reasoning " + v.reasoning.value_or("none");
          return out;
        }
      },
      e);
}

// An error can sit beside events, since a stream may fail after it has delivered some. When the
// stream never opens, events and frames both stay empty.
struct Streamed {
  std::string events;
  std::string frames;
  std::optional<Error> error;
};

// The parameters are taken by value so that the coroutine frame owns them across suspensions;
// references could outlive the caller's temporaries.
async::Task<Streamed> stream_all(ClientTarget t, Options o) {
  Streamed out;
  // The hook moves away with the options, so the text is shared: it stays valid for as long as
  // either the hook or this coroutine needs it.
  auto frames = std::make_shared<std::string>();
  o.frame_hook = [frames](const Frame& f) {
    *frames += std::string(f.data) + (f.parsed ? "" : " (not JSON)") + "\n";
  };
  auto stream = co_await stream_chat(std::move(t), conversation(), std::move(o), {});
  if (!stream) {
    out.error.emplace(stream.error());
    co_return out;
  }
  // Each pull has three outcomes: an error, an empty optional for a normal end, or an event.
  while (true) {
    auto e = co_await stream->next({});
    if (!e) {
      out.error.emplace(e.error());
      break;
    }
    if (!*e) break;
    out.events += render(**e) + "\n";
  }
  out.frames = *frames;
  co_return out;
}

// The provider's frames in small pieces, so events split across reads.
FakeReply replay(const std::string& file) {
  const std::string bytes = testing::read_data(file);
  FakeReply reply;
  // substr shortens the last piece by itself: 80 bytes would give pieces of 37, 37 and 6.
  for (std::size_t i = 0; i < bytes.size(); i += 37)
    reply.body.push_back({std::chrono::milliseconds(0), bytes.substr(i, 37)});
  return reply;
}

TEST(Codec, StreamsBecomeEvents) {
  FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  struct Case {
    AdapterKind kind;
    const char* path;
    const char* credential_header;
    const char* credential;
  };
  // The row order matters, because a row's index also selects its recorded request. The gemini
  // path carries the model name and adds v1beta after the base path.
  const std::vector<Case> cases = {
      {AdapterKind::openai_resp, "/v1/responses", "authorization", "Bearer sk-secret-123"},
      {AdapterKind::anthropic, "/v1/messages", "x-api-key", "sk-secret-123"},
      {AdapterKind::gemini, "/v1/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", "x-goog-api-key",
       "sk-secret-123"},
      {AdapterKind::deepseek, "/v1/chat/completions", "authorization", "Bearer sk-secret-123"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string adapter(name(c.kind));
    provider.push(replay("frames_" + adapter + ".sse"));
    const Streamed out = runtime.block_on(stream_all(target(c.kind, provider.base_url() + "v1/"), options()));
    ASSERT_FALSE(out.error) << adapter << ": " << out.error->message;
    testing::expect_golden("events_" + adapter + ".txt", out.events);
    // Every frame reaches the hook once, in order, before the codec reads it.
    std::string expected_frames;
    // The expected frames come from feeding the whole file to the reader at once, while the call
    // saw it in pieces, so the split points must make no difference. The " (not JSON)" suffix has
    // to match the one written by the hook in stream_all.
    std::vector<sse::Event> events;
    sse::Reader reader;
    ASSERT_TRUE(reader.feed(testing::read_data("frames_" + adapter + ".sse"), events));
    for (const auto& e : events) expected_frames += e.data + (json::parse(e.data) ? "" : " (not JSON)") + "\n";
    EXPECT_EQ(out.frames, expected_frames) << adapter;
    // This holds only while every row makes exactly one request; an extra one would shift the
    // later indexes.
    const auto request = provider.requests().at(i);
    EXPECT_EQ(request.target, c.path) << adapter;
    EXPECT_EQ(request.headers.at(c.credential_header), c.credential) << adapter;
    EXPECT_EQ(request.body,
              build_request(target(c.kind, provider.base_url() + "v1/"), conversation(), options())->body);
  }
}

TEST(Codec, ErrorFramesAndErrorStatusesFailTheCall) {
  FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  // The error arrives as a frame after two good events, so those events must survive next to the
  // error. Both replies are queued up front and consumed in order by the two calls.
  provider.push(FakeReply::events({R"({"type":"response.created","response":{"id":"resp_2"}})",
                                   R"({"type":"response.output_text.delta","delta":"x"})",
                                   R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"}));
  // The provider's message contains the key on purpose; without it the final check would prove
  // nothing.
  provider.push(FakeReply::text(401, R"({"error":{"code":"invalid_api_key","message":"bad key sk-secret-123"}})"));
  const auto t = target(AdapterKind::openai_resp, provider.base_url());
  // stream_all takes its target by value and two calls need it, so each gets a clone.
  const Streamed frame = runtime.block_on(stream_all(t.clone(), options()));
  ASSERT_TRUE(frame.error);
  EXPECT_EQ(frame.error->message, "Model provider: provider_service_unavailable");
  EXPECT_EQ(frame.events, "start\ntext x\n");
  const Streamed status = runtime.block_on(stream_all(t.clone(), options()));
  ASSERT_TRUE(status.error);
  // The frame error above already has its final message, while the status error is classified here
  // with the provider id.
  const Error classified = failure::classify_provider_error("openai", *status.error);
  EXPECT_EQ(classified.message, "Model provider: provider_authentication_failed (HTTP 401)");
  // The provider's own message is never echoed into the failure's text.
  EXPECT_EQ(classified.message.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kovra::agent_model
