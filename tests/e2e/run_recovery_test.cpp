// A runtime that dies in the middle of a run: killed outright, or left without its stdout. The next
// start on the same data settles the run, replays every event the app was already sent, and numbers
// new events after them.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>

#include "e2e/run_session.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;


std::int64_t sequence_of(const json::Object& event) { return event.at("sequence").to_number<std::int64_t>(); }

// A reply that streams one piece of text and then holds the stream open.
FakeReply stalled_answer() {
  const auto frames = answer_frames("resp_1", {"Hel"});
  auto reply = FakeReply::events({frames[0], frames[1]});
  reply.ending = FakeReply::Ending::stall;
  return reply;
}

std::map<std::int64_t, json::Object> by_sequence(const json::Array& events) {
  std::map<std::int64_t, json::Object> out;
  for (const auto& event : events) out.emplace(sequence_of(event.as_object()), event.as_object());
  return out;
}

TEST(RunRecovery, KilledRunIsSettledAndItsEventsReplayOnTheNextStart) {
  FakeProvider provider;
  TempDir data;
  std::string run_id;
  std::vector<json::Object> sent;
  {
    provider.push(stalled_answer());
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    auto started = first.start("Tell a long story", std::string(kFirstRequest));
    ASSERT_TRUE(started) << first.program().stderr_text();
    run_id = *started;
    ASSERT_TRUE(first.event_of(run_id, "message.delta")) << first.program().stderr_text();
    first.program().kill();
    sent = first.events_seen();
  }
  ASSERT_FALSE(sent.empty());

  RunSession second(data.path(), provider);
  ASSERT_TRUE(second.ready()) << second.program().stderr_text();
  auto stored = second.replay();
  ASSERT_TRUE(stored) << second.program().stderr_text();
  const auto replayed = by_sequence(*stored);

  // Every line the app got before the crash is stored under the same number with the same content.
  std::int64_t last_sent = 0;
  for (const auto& event : sent) {
    const auto sequence = sequence_of(event);
    last_sent = std::max(last_sent, sequence);
    const auto found = replayed.find(sequence);
    ASSERT_NE(found, replayed.end()) << json::to_string(json::Value(event));
    EXPECT_EQ(found->second, event);
  }

  // The run is over: interrupted by the restart, announced after everything it had sent.
  const json::Object* finished = nullptr;
  for (const auto& [sequence, event] : replayed) {
    if (event.at("kind").as_string() == "run.finished" && event.at("run_id") == json::Value(run_id)) finished = &event;
  }
  ASSERT_NE(finished, nullptr);
  EXPECT_GT(sequence_of(*finished), last_sent);
  EXPECT_EQ(finished->at("data").at("status").as_string(), "interrupted");
  EXPECT_EQ(finished->at("data").at("reason").as_string(), "runtime_restarted");
  ASSERT_TRUE(
      second.program().send(request("lookup", "run.lookup", json::Object{{"client_request_id", kFirstRequest}})));
  auto lookup = second.reply_to("lookup");
  ASSERT_TRUE(lookup && lookup->as_object().contains("result")) << (lookup ? json::to_string(*lookup) : "no reply");
  EXPECT_EQ(lookup->at("result").at("run_id"), json::Value(run_id)) << json::to_string(*lookup);
  EXPECT_EQ(lookup->at("result").at("status").as_string(), "interrupted") << json::to_string(*lookup);

  // The start-up snapshot counts the run start-up interrupted and lists it as waiting for the
  // person, parked once for the restart.
  ASSERT_TRUE(second.program().send(request("boot", "bootstrap")));
  auto boot = second.reply_to("boot");
  ASSERT_TRUE(boot && boot->as_object().contains("result")) << (boot ? json::to_string(*boot) : "no reply");
  const auto& snapshot = boot->at("result");
  EXPECT_EQ(snapshot.at("recovery_count"), json::Value(1));
  const auto& waiting = snapshot.at("waiting_runs").as_array();
  ASSERT_EQ(waiting.size(), 1u) << json::to_string(snapshot.at("waiting_runs"));
  EXPECT_EQ(waiting[0].at("id"), json::Value(run_id));
  EXPECT_EQ(waiting[0].at("title").as_string(), "Tell a long story");
  EXPECT_EQ(json::to_string(waiting[0].at("recovery")),
            R"({"generation":1,"code":"restart","needs_confirmation":true})");

  // A new run numbers its events after every stored one.
  provider.push(FakeReply::events(answer_frames("resp_2", {"Hi"})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Hi\"})"})));
  auto next = second.start("Say hi", std::string(kSecondRequest));
  ASSERT_TRUE(next) << second.program().stderr_text();
  auto done = second.event_of(*next, "run.finished");
  ASSERT_TRUE(done) << second.program().stderr_text();
  EXPECT_EQ(done->at("event").at("data").at("status").as_string(), "completed");
  std::int64_t newest_stored = replayed.empty() ? 0 : replayed.rbegin()->first;
  for (const auto& event : second.events_seen()) {
    if (event.at("run_id") != json::Value(*next)) continue;
    EXPECT_GT(sequence_of(event), newest_stored);
  }
}

// A kill while a long answer streams fast, its pieces stored a batch per commit: the stored answer is
// a prefix of what the provider streamed and holds every piece whose line the app got, and every
// line the app got replays unchanged.
TEST(RunRecovery, AKillWhileAnswerStreamsKeepsAPrefixHoldingEverySentPiece) {
  FakeProvider provider;
  TempDir data;
  std::vector<std::string> pieces;
  std::string streamed;
  for (int i = 0; i < 3000; ++i) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "<%04d>", i);
    pieces.emplace_back(piece);
    streamed += piece;
  }
  auto frames = answer_frames("resp_1", pieces);
  frames.pop_back();  // never completed: the stream stays open until the kill
  auto reply = FakeReply::events(frames);
  reply.ending = FakeReply::Ending::stall;
  provider.push(std::move(reply));

  std::vector<json::Object> sent;
  {
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    auto started = first.start("Count for a while", std::string(kFirstRequest));
    ASSERT_TRUE(started) << first.program().stderr_text();
    int deltas = 0;
    ASSERT_TRUE(first.read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      if (event != nullptr && event->at("kind").as_string() == "message.delta") ++deltas;
      return deltas == 300;
    })) << first.program().stderr_text();
    first.program().kill();
    sent = first.events_seen();
  }
  std::string sent_text, stream_id, conversation_id;
  for (const auto& event : sent) {
    if (event.at("kind").as_string() != "message.delta") continue;
    sent_text += event.at("data").at("text").as_string();
    stream_id = event.at("data").at("id").as_string();
    conversation_id = event.at("conversation_id").as_string();
  }
  ASSERT_FALSE(stream_id.empty());

  RunSession second(data.path(), provider);
  ASSERT_TRUE(second.ready()) << second.program().stderr_text();
  auto stored = second.replay();
  ASSERT_TRUE(stored) << second.program().stderr_text();
  const auto replayed = by_sequence(*stored);
  for (const auto& event : sent) {
    const auto found = replayed.find(sequence_of(event));
    ASSERT_NE(found, replayed.end()) << json::to_string(json::Value(event));
    EXPECT_EQ(found->second, event);
  }

  ASSERT_TRUE(second.program().send(request("get", "conversation.get", json::Object{{"id", conversation_id}})));
  auto conversation = second.reply_to("get");
  ASSERT_TRUE(conversation && conversation->as_object().contains("result"))
      << (conversation ? json::to_string(*conversation) : "no reply");
  std::optional<std::string> answer;
  for (const auto& message : conversation->at("result").at("messages").as_array()) {
    if (message.at("id").as_string() == stream_id) answer = std::string(message.at("content").as_string());
  }
  ASSERT_TRUE(answer) << json::to_string(*conversation);
  EXPECT_EQ(answer->size() % pieces.front().size(), 0u) << "a piece was kept in part";
  EXPECT_EQ(streamed.compare(0, answer->size(), *answer), 0) << "not a prefix of the streamed answer";
  EXPECT_GE(answer->size(), sent_text.size());
  EXPECT_EQ(answer->compare(0, sent_text.size(), sent_text), 0) << "a sent piece is missing";
}

TEST(RunRecovery, BrokenOutputDuringARunEndsWithStatus74AndKeepsItsEvents) {
  FakeProvider provider;
  TempDir data;
  std::string run_id;
  {
    provider.push(stalled_answer());
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    auto started = first.start("Tell a long story", std::string(kFirstRequest));
    ASSERT_TRUE(started) << first.program().stderr_text();
    run_id = *started;
    ASSERT_TRUE(first.event_of(run_id, "message.delta")) << first.program().stderr_text();
    first.program().close_output();
    // The stop's reply and the run's end are lines the program can no longer write.
    first.program().send(request("stop", "run.cancel", json::Object{{"run_id", run_id}}));
    EXPECT_EQ(first.program().wait_exit(), 74);
  }

  RunSession second(data.path(), provider);
  ASSERT_TRUE(second.ready()) << second.program().stderr_text();
  auto stored = second.replay();
  ASSERT_TRUE(stored) << second.program().stderr_text();
  bool started = false;
  bool finished = false;
  for (const auto& value : *stored) {
    const auto& event = value.as_object();
    if (event.at("run_id") != json::Value(run_id)) continue;
    started = started || event.at("kind").as_string() == "run.started";
    finished = finished || event.at("kind").as_string() == "run.finished";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kovra::e2e
