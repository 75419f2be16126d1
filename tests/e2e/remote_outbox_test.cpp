// The outbox over stdio: nothing is recorded before hosting is first switched on; the switch seeds
// it with every conversation, then every message; pages carry fresh snapshots, and a message too
// large for one event goes out cut while the events behind it still follow.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "e2e/run_session.hpp"

namespace kovra::e2e::remote_outbox {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kLargePrompt = "Write the long report";
constexpr std::size_t kLargeAnswer = 2'000'000;

// The long report is answered with 2 MB in pieces; titles and the other prompt briefly.
FakeReply scripted(const RecordedRequest& request) {
  if (has(request.body, "conversation_title")) {
    return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Report\"})"}));
  }
  if (has(request.body, kLargePrompt)) {
    return FakeReply::events(
        answer_frames("resp_large", std::vector<std::string>(20, std::string(kLargeAnswer / 20, 'x'))));
  }
  return FakeReply::events(answer_frames("resp_small", {"Short answer."}));
}

json::Value result_of(RunSession& session, std::string_view method, json::Value params) {
  auto reply = session.call(method, std::move(params));
  if (!reply) return "no reply";
  const auto* result = reply->as_object().if_contains("result");
  return result != nullptr ? *result : *reply;
}

std::string error_of(RunSession& session, std::string_view method, json::Value params) {
  auto reply = session.call(method, std::move(params));
  if (!reply) return "no reply";
  const auto* error = reply->as_object().if_contains("error");
  return error != nullptr ? text_of(error->at("message")) : json::to_string(*reply);
}

TEST(RemoteOutbox, SeededPagesCarryEveryEntryAndCutAnOversizedMessage) {
  FakeProvider provider;
  TempDir data;
  for (int i = 0; i < 8; ++i) provider.push(scripted);
  auto owned = std::make_unique<RunSession>(data.path(), provider);
  RunSession& session = *owned;
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();

  for (const auto& [prompt, request] : {std::pair{std::string(kLargePrompt), kFirstRequest},
                                        std::pair{std::string("Say hello"), kSecondRequest}}) {
    auto run = session.start(prompt, std::string(request));
    ASSERT_TRUE(run) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(*run, "run.finished")) << session.program().stderr_text();
  }
  EXPECT_EQ(json::to_string(result_of(session, "remote.outbox", json::Object{{"after", 0}})), "[]");

  const json::Value on = json::Object{{"enabled", true}, {"configuration", json::Object()}};
  EXPECT_EQ(json::to_string(result_of(session, "remote.configure", on)), R"({"enabled":true,"configuration":{}})");

  json::Array events;
  for (std::int64_t after = 0;;) {
    const json::Value page = result_of(session, "remote.outbox", json::Object{{"after", after}});
    ASSERT_TRUE(page.is_array()) << json::to_string(page);
    if (page.as_array().empty()) break;
    EXPECT_LE(page.as_array().size(), 20u);
    for (const auto& event : page.as_array()) {
      EXPECT_LT(json::to_string(event).size(), 900000u);
      events.push_back(event);
    }
    after = events.back().at("sequence").as_int64();
  }
  // Two conversations, then their four messages (prompt and answer each); later changes (a title
  // written after the run) may follow.
  ASSERT_GE(events.size(), 6u);
  std::vector<std::string> messages;
  std::string large_conversation;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i].as_object();
    EXPECT_EQ(event.at("revision"), event.at("sequence"));
    const std::string id = text_of(event.at("id"));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(event.at("kind"), "snapshot");
    const auto& listed = event.at("payload").at("messages").as_array();
    if (i < 2) {
      EXPECT_TRUE(listed.empty()) << i;
    }
    for (const auto& message : listed) {
      messages.push_back(text_of(message.at("content")));
      if (messages.size() == 2) large_conversation = text_of(event.at("conversation_id"));
    }
  }
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], kLargePrompt);
  EXPECT_EQ(messages[1], std::string(4000, 'x') + "\u2026");  // the answer as decided: cut, not dropped
  EXPECT_EQ(messages[2], "Say hello");
  EXPECT_EQ(messages[3], "Short answer.");

  const std::int64_t last = events.back().at("sequence").as_int64();
  EXPECT_EQ(error_of(session, "remote.outbox", json::Object{{"after", last + 5}}), "remote_journal_diverged");

  // The trimmed event is named in the log by its place, never by its content.
  session.program().close_input();
  ASSERT_TRUE(session.program().wait_exit());
  owned.reset();
  std::ifstream log(data.path() / "logs" / "runtime.log");
  int named = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find(std::string(64, 'x')), std::string::npos);
    if (line.find("remote_outbox_entry_trimmed") == std::string::npos) continue;
    EXPECT_NE(line.find(large_conversation), std::string::npos) << line;
    EXPECT_NE(line.find("\"sequence\""), std::string::npos) << line;
    ++named;
  }
  EXPECT_GE(named, 1);
}

}  // namespace
}  // namespace kovra::e2e::remote_outbox
