/*
 * Pins how stored history becomes a provider request: the order of messages, the relocation of
 * images, the conversion or refusal of parts, and the renaming of tools. Small builders create
 * messages and parts, and request_scoped combines them with tool definitions and a
 * "provider:model" scope. That scope decides which signatures and native parts may go back and
 * which tool names change, and a renamed tool must carry the same name in its declaration and in
 * earlier calls. The receipts test stands apart: it reads response ids from frames and checks the
 * URLs built from such ids.
 */
#include <gtest/gtest.h>

#include "kovra/agent_model/compose.hpp"
#include "kovra/agent_model/receipts.hpp"

namespace kovra::agent_model::compose {
namespace {

// observation_for names the tool call that a message comments on. provider records the scope that
// wrote the message, which is compared with the scope of the request.
Message message(std::string role, std::vector<Part> parts, std::optional<std::string> observation_for = std::nullopt,
                std::optional<std::string> provider = std::nullopt) {
  Message m;
  m.role = std::move(role);
  m.parts = std::move(parts);
  m.observation_for = std::move(observation_for);
  m.provider = std::move(provider);
  return m;
}

// The arguments are always an empty object; only the id, the name and the signature vary between
// tests.
Part call(std::string id, std::string name = "read_file", std::optional<json::Value> signature = std::nullopt) {
  return Part{Part::Call{std::move(id), std::move(name), json::Object{}, std::move(signature)}};
}
Part result(std::string id, json::Value value = "ok") { return Part{Part::Result{std::move(id), std::move(value)}}; }
Part text(std::string t) { return Part{Part::Text{std::move(t)}}; }
Part image(std::string mime, std::string data) { return Part{Part::Image{std::move(mime), std::move(data)}}; }

TEST(Compose, OutstandingResultsGoFirst) {
  // Calls c1 and c2 are both open after index 1, so their results at 3 and 5 move up directly
  // behind it. The observation at 2 and the state at 4 wait until both are answered, then keep
  // their relative order. Index 6 comes after all results and stays last.
  const std::vector<Message> history = {
      message("user", {text("u")}),
      message("assistant", {call("c1"), call("c2")}),
      message("user", {text("observation")}, "c1"),
      message("tool", {result("c1")}),
      message("runtime_state", {text("state")}),
      message("tool", {result("c2")}),
      message("user", {text("late observation")}, "c1"),
  };
  std::vector<std::size_t> order;
  // Subtracting the start of the vector recovers the index. This works because the returned
  // pointers refer to elements of history and not to copies.
  for (const Message* m : order_for_provider(history)) order.push_back(static_cast<std::size_t>(m - history.data()));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 3, 5, 2, 4, 6}));
}

TEST(Compose, GeneratedImagesMoveToAUserMessageAfterTheirResults) {
  // One image stands on each side of the call, so both must leave the assistant message wherever
  // they stood in it.
  const std::vector<Message> history = {
      message("assistant", {text("here"), image("image/png", "AAA"), call("c9"), image("image/png", "BBB")}),
      message("tool", {result("c9")}),
  };
  auto request = request_scoped("", history, {}, {}, "openai:gpt-5.1");
  ASSERT_TRUE(request);
  ASSERT_EQ(request->messages.size(), 3u);
  EXPECT_EQ(request->messages[0].role, chat::Role::assistant);
  EXPECT_EQ(request->messages[0].parts.size(), 2u);  // text and call
  EXPECT_EQ(request->messages[1].role, chat::Role::tool);
  // The images follow the tool result, so nothing comes between the call and its answer. The four
  // parts are the line naming c9, the caption, then AAA and BBB in their original order.
  const auto& moved = request->messages[2];
  EXPECT_EQ(moved.role, chat::Role::user);
  ASSERT_EQ(moved.parts.size(), 4u);
  EXPECT_EQ(std::get<chat::Text>(moved.parts[0]).text, "Observation associated with tool call \"c9\".");
  EXPECT_EQ(std::get<chat::Text>(moved.parts[1]).text, kRelocatedImageCaption);
  EXPECT_EQ(std::get<chat::Binary>(moved.parts[3]).data, "BBB");
}

TEST(Compose, PartsConvertForTheModelScope) {
  const std::string scope = "anthropic:claude-sonnet-4-5";
  const json::Value two_signatures = json::Array{"s1", "s2"};
  // Built with the same to_value form that a stored native part uses, so the test covers the way
  // back into a chat part.
  const json::Value stored_text = chat::to_value(chat::ContentPart(chat::Text{"native"}));
  // c1 was written under the request's scope and c2 under another, with the same signatures. The
  // png AAA occurs in two messages, and the last message holds the same native part once for each
  // scope.
  const std::vector<Message> history = {
      message("user", {image("image/png", "AAA"), image("image/jpeg", "AAA")}),
      message("assistant", {call("c1", "web_search", two_signatures)}, std::nullopt, scope),
      message("tool", {result("c1", "plain string")}),
      message("assistant", {call("c2", "read_file", two_signatures)}, std::nullopt, "openai:gpt-5.1"),
      message("user", {image("image/png", "AAA"), text("again")}),
      message("system",
              {Part{Part::Provider{scope, stored_text}}, Part{Part::Provider{"openai:gpt-5.1", stored_text}}}),
  };
  agent_types::ToolDefinition search;
  search.id = "web_search";
  search.schema = *json::parse(R"({"type":"object","oneOf":[{"required":["q"]}],"not":{"required":["x"]}})");
  auto request = request_scoped("", history, {search}, {}, scope);
  ASSERT_TRUE(request) << request.error().message;
  const auto& m = request->messages;
  ASSERT_EQ(m.size(), 6u);
  // Images count as repeats only when both type and data match.
  EXPECT_EQ(m[0].parts.size(), 2u);  // same data, other type: both sent
  const auto& own = std::get<chat::ToolCall>(m[1].parts[0]);
  // The earlier call is renamed too, so that it matches the tool as declared further down.
  EXPECT_EQ(own.fn_name, "kovra_client_search_0");
  EXPECT_EQ(own.thought_signatures, (std::vector<std::string>{"s1", "s2"}));
  // A string result is encoded as JSON, so its quotes are part of the content.
  EXPECT_EQ(std::get<chat::ToolResponse>(m[2].parts[0]).content, R"("plain string")");
  EXPECT_FALSE(std::get<chat::ToolCall>(m[3].parts[0]).thought_signatures);  // written by another model
  ASSERT_EQ(m[4].parts.size(), 1u);  // the repeated image is sent once
  // A system message inside the history goes out with the user role.
  EXPECT_EQ(m[5].role, chat::Role::user);
  ASSERT_EQ(m[5].parts.size(), 1u);  // only the part of this model scope goes back
  EXPECT_EQ(std::get<chat::Text>(m[5].parts[0]).text, "native");
  ASSERT_EQ(request->tools.size(), 1u);
  EXPECT_EQ(request->tools[0].name, "kovra_client_search_0");
  // The top-level oneOf is folded into "not" without changing the meaning: "A and not B" equals
  // "not (not A or B)". An object with only q fails both inner branches and is accepted; one with
  // q and x matches the second branch and is refused.
  EXPECT_EQ(json::to_string(request->tools[0].parameters),
            R"({"type":"object","not":{"anyOf":[{"not":{"oneOf":[{"required":["q"]}]}},{"required":["x"]}]}})");
}

// A part that cannot be converted fails the whole request instead of being dropped silently. The
// second case reaches the decoder because its scope equals the request's scope; a part of another
// scope would be left out.
TEST(Compose, PartsThatCannotBeSentFailTheRequest) {
  const std::vector<std::pair<Message, std::string>> cases = {
      {message("user", {Part{Part::ImageAttachment{"image/png", "abc", "blob"}}}),
       "Unresolved image attachment at model boundary"},
      {message("assistant", {Part{Part::Provider{"openai:gpt-5.1", json::Object{{"Nope", 1}}}}}),
       "content part: unknown variant"},
  };
  for (const auto& [m, error] : cases) {
    auto request = request_scoped("", {m}, {}, {}, "openai:gpt-5.1");
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, error);
  }
}

// The id of the second tool already occupies suffix 0, so search moves on to suffix 1. The way
// back accepts only names that were advertised: the taken name maps to itself, while plain
// "search" is an error. Under the openai scope the same tool needs no entry.
TEST(WireNames, ReservedNamesTravelUnderOurs) {
  agent_types::ToolDefinition search, taken;
  search.id = "search";
  taken.id = "kovra_client_search_0";
  const wire_tools::Names names("deepseek:deepseek-chat", {search, taken});
  EXPECT_EQ(names.wire("search"), "kovra_client_search_1");
  EXPECT_EQ(*names.canonical("kovra_client_search_1"), "search");
  EXPECT_EQ(*names.canonical("kovra_client_search_0"), "kovra_client_search_0");
  EXPECT_EQ(names.canonical("search").error().message, "unadvertised_wire_tool_identity");
  EXPECT_TRUE(wire_tools::Names("openai:gpt-5.1", {search}).entries().empty());
}

TEST(Receipts, IdentitiesAndUrls) {
  using receipts::Identity;
  // A frame without a store field counts as not stored.
  EXPECT_EQ(Identity::from_frame(*json::parse(R"({"type":"message_start","message":{"id":"msg_01ABC"}})")),
            (Identity{"msg_01ABC", false}));
  EXPECT_EQ(
      Identity::from_frame(*json::parse(R"({"type":"response.created","response":{"id":"resp_1","store":true}})")),
      (Identity{"resp_1", true}));
  // An id with a dot or with 257 characters gives no identity, and neither does a valid-looking id
  // in an event of another type.
  EXPECT_FALSE(Identity::from_frame(*json::parse(R"({"type":"response.created","response":{"id":"a.b"}})")));
  EXPECT_FALSE(Identity::from_frame(
      json::Object{{"type", "response.created"}, {"response", json::Object{{"id", std::string(257, 'a')}}}}));
  EXPECT_FALSE(Identity::from_frame(*json::parse(R"({"type":"response.output_text.delta","response":{"id":"r"}})")));

  // The url column separates two kinds of refusal: no receipt for this combination, which is a
  // success without a value, and a malformed route, which is an error.
  struct Case {
    receipts::Route route;
    const char* endpoint;
    const char* request_id;
    std::optional<Identity> identity;
    const char* provider;
    const char* url;  // "" for none, "!" for the invalid-route error
  };
  const char* uuid = "0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6";
  const std::vector<Case> cases = {
      {receipts::Route::stored_response, "https://api.openai.com/v1/", uuid, Identity{"resp_abc", true}, "openai",
       "https://api.openai.com/v1/responses/resp_abc"},
      {receipts::Route::stored_response, "https://api.openai.com/v1/", uuid, Identity{"resp_abc", false}, "openai", ""},
      {receipts::Route::stored_response, "https://api.openai.com/v1/?x", uuid, Identity{"resp_abc", true}, "openai",
       "!"},
      {receipts::Route::stored_response, "https://api.openai.com/v1/", uuid, Identity{"resp_abc", true}, "azure", ""},
      {receipts::Route::managed_receipt, "http://127.0.0.1:8123/", uuid, std::nullopt, "kovra",
       "http://127.0.0.1:8123/receipts/0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6"},
      {receipts::Route::managed_receipt, "http://localhost:8123/", uuid, std::nullopt, "kovra", ""},
      {receipts::Route::managed_receipt, "http://127.0.0.1:8123/", "{0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6}",
       std::nullopt, "kovra", "!"},
      {receipts::Route::managed_receipt, "http://u@127.0.0.1:8123/", uuid, std::nullopt, "kovra", "!"},
      {receipts::Route::none, "http://127.0.0.1:8123/", uuid, std::nullopt, "kovra", ""},
  };
  for (const auto& c : cases) {
    auto url =
        receipts::receipt_url(c.route, c.endpoint, AdapterKind::openai_resp, c.request_id, c.identity, c.provider);
    if (std::string(c.url) == "!") {
      ASSERT_FALSE(url) << c.endpoint;
      EXPECT_EQ(url.error().message, "Invalid receipt route");
      continue;
    }
    ASSERT_TRUE(url) << c.endpoint << ": " << url.error().message;
    // An empty optional becomes an empty string here, which matches the rows that expect no URL.
    EXPECT_EQ(url->value_or(""), c.url) << c.endpoint;
  }
}

}  // namespace
}  // namespace kovra::agent_model::compose
