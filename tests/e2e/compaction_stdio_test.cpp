// Compacting a conversation over the wire: the maintenance run streams its summary to the app as
// compaction deltas named by the summary's own stream, never as pieces of an answer.

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// The summary as the model writes it, in two pieces of one JSON object (escaped for the frames).
const std::string kSummaryStart = R"({\"goal\":\"Remember a word\",\"constraints_and_decisions\":[],)";
const std::string kSummaryEnd =
    R"(\"completed\":[\"Noted zanzibar\"],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
    R"(\"exact_details_and_refs\":[\"zanzibar\"]})";

TEST(CompactionWire, TheSummaryStreamsAsCompactionDeltas) {
  FakeProvider provider;
  TempDir data;
  provider.push(FakeReply::events(answer_frames("resp_1", {"Noted: zanzibar."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Word\"})"})));
  provider.push(FakeReply::events(answer_frames("resp_s", {kSummaryStart, kSummaryEnd})));
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  auto started = session.start(RunSession::start_params("Remember zanzibar", std::string(kFirstRequest)));
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string first_run(started->at("run_id").as_string());
  const std::string conversation(started->at("conversation_id").as_string());
  ASSERT_TRUE(session.event_of(first_run, "run.finished")) << session.program().stderr_text();

  // The first run may still be ending when its `run.finished` arrives; the app is told to wait for
  // it ("run_wait_current") and asks again.
  std::optional<json::Value> reply;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string id = "compact-" + std::to_string(attempt);
    ASSERT_TRUE(session.program().send(request(
        id, "conversation.compact", json::Object{{"id", conversation}, {"client_request_id", kSecondRequest}})));
    reply = session.reply_to(id);
    const auto* error = reply ? reply->as_object().if_contains("error") : nullptr;
    if (error == nullptr || error->at("code") != "run_wait_current") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reply && reply->as_object().contains("result")) << (reply ? json::to_string(*reply) : "");
  const std::string run_id(reply->at("result").at("run_id").as_string());
  auto finished = session.event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session.program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");

  // Every piece of the summary goes out under the one stream id, and nothing of it as an answer.
  std::string summary;
  std::set<std::string> streams;
  for (const auto& event : session.events_seen()) {
    if (event.at("run_id") != json::Value(run_id)) continue;
    const auto kind = event.at("kind").as_string();
    EXPECT_NE(kind, "message.delta");
    if (kind != "context.compaction.delta") continue;
    const auto& delta = event.at("data");
    streams.insert(std::string(delta.at("response_id").as_string()));
    if (delta.at("kind").as_string() == "text_delta") summary += delta.at("text").as_string();
  }
  EXPECT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams.count("resp_s"), 0u) << "named by the stream, not by the provider's response";
  std::string written = kSummaryStart + kSummaryEnd;
  for (std::size_t at = 0; (at = written.find("\\\"", at)) != std::string::npos;) written.erase(at, 1);
  EXPECT_EQ(summary, written);
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(), 0);
}

}  // namespace
}  // namespace kovra::e2e
