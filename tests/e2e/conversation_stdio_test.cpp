// Conversations over the stdio wire against the loopback model provider: a sent message becomes a
// submission that the desktop app is handed as a run start, whose run then reads back, and a conversation is deleted
// only once its run has ended.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"
#include "e2e/runtime_process.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

constexpr std::string_view kModel = "gpt-test";
constexpr std::string_view kSubmission = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

const std::string kSettings = R"({"provider":"kovra","model":")" + std::string(kModel) +
                              R"(","locale":"en","max_iterations":0,"context_window":128000,"max_output_tokens":1024})";
const std::string kPermissions =
    R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";

class ConversationWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.ready()) << program.stderr_text();
    // The app's main process carries out what it is handed as its own requests.
    for (const char* method : {"run.start", "run.input", "conversation.submit"}) {
      desktop.answer(method, HostCallAnswer::forward());
    }
  }

  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done) {
    return desktop.read_until(
        [&](const json::Value& line) {
          seen.push_back(line);
          return done(line);
        },
        20s);
  }

  std::optional<json::Value> reply_to(std::string_view id) {
    return read_until([id](const json::Value& line) {
      const auto* member = line.as_object().if_contains("id");
      return member != nullptr && member->is_string() && member->as_string() == id;
    });
  }

  std::optional<json::Value> event(std::string_view kind, std::string_view run_id = {}) {
    return read_until([kind, run_id](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("kind").as_string() == kind &&
             (run_id.empty() || event->at("run_id").as_string() == run_id);
    });
  }

  // The result of a request, failing the test on an error reply.
  json::Value call(std::string id, std::string method, json::Value params) {
    EXPECT_TRUE(program.send(request(id, method, std::move(params))));
    auto reply = reply_to(id);
    if (!reply) {
      ADD_FAILURE() << method << ": no reply " << program.stderr_text();
      return nullptr;
    }
    return *reply;
  }

  FakeProvider provider;
  TempDir data;
  RunSession session{data.path(), provider};
  RemoteDesktop desktop{session};
  RuntimeProcess& program = session.program();
  std::vector<json::Value> seen;
};

TEST_F(ConversationWire, SubmissionStartsItsRunAndReadsBack) {
  provider.push(FakeReply::events(answer_frames("resp_1", {"Hi", " back"})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Hi\"})"})));
  const auto params = parse(R"({"conversation_id":null,"prompt":"Hello there","permissions":)" + kPermissions +
                            R"(,"settings":)" + kSettings + R"(,"submission_id":")" + std::string(kSubmission) +
                            R"("})");
  const auto submitted = call("submit", "conversation.submit", params);
  ASSERT_TRUE(submitted.as_object().contains("result")) << json::to_string(submitted);
  const auto& receipt = submitted.at("result");
  EXPECT_EQ(receipt.at("status").as_string(), "received");
  EXPECT_EQ(receipt.at("submission_id").as_string(), kSubmission);
  // The change event of the new submission came before the reply.
  ASSERT_GE(seen.size(), 2u);
  const auto& change = seen[seen.size() - 2].at("event");
  EXPECT_EQ(change.at("kind").as_string(), "conversation.submission.changed");
  EXPECT_EQ(change.at("data").at("receipt").at("revision"), change.at("sequence"));

  auto started = event("run.started");
  ASSERT_TRUE(started) << program.stderr_text();
  const std::string run_id = text_of(started->at("event").at("run_id"));
  auto finished = event("run.finished", run_id);
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");

  const json::Object id{{"submission_id", kSubmission}};
  const auto read = call("read", "conversation.submission.get", id);
  EXPECT_EQ(read.at("result").at("status").as_string(), "completed") << json::to_string(read);
  EXPECT_EQ(text_of(read.at("result").at("run_id")), run_id);
  const std::string conversation_id = text_of(receipt.at("conversation_id"));
  const auto got = call("get", "conversation.get", json::Object{{"id", conversation_id}});
  ASSERT_TRUE(got.as_object().contains("result")) << json::to_string(got);
  const std::string text = json::to_string(got.at("result"));
  EXPECT_NE(text.find("Hello there"), std::string::npos) << text;
  EXPECT_NE(text.find("Hi back"), std::string::npos) << text;

  const auto listed = call("list", "conversation.list", json::Object{});
  ASSERT_TRUE(listed.as_object().contains("result")) << json::to_string(listed);
  EXPECT_EQ(listed.at("result").at("items").at(0).at("id"), receipt.at("conversation_id"));
  EXPECT_EQ(listed.at("result").at("items").at(0).at("status").as_string(), "completed");

  // The same submission again answers its receipt and starts nothing; a settled one cannot be
  // cancelled into another state.
  const auto again = call("again", "conversation.submit", params);
  EXPECT_EQ(again.at("result").at("status").as_string(), "completed") << json::to_string(again);
  const auto cancelled = call("cancel", "conversation.submission.cancel", id);
  EXPECT_EQ(cancelled.at("result").at("status").as_string(), "completed") << json::to_string(cancelled);
}

TEST_F(ConversationWire, DeletionWaitsForTheRunAndAnnouncesItself) {
  auto reply = FakeReply::events({answer_frames("resp_1", {"Hel"})[0], answer_frames("resp_1", {"Hel"})[1]});
  reply.ending = FakeReply::Ending::stall;
  provider.push(std::move(reply));
  auto start = parse(R"({"project_id":null,"resume_run_id":null,"settings":)" + kSettings +
                           R"(,"permissions":)" + kPermissions +
                           R"(,"client_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","conversation_id":null,)"
                           R"("prompt":"Tell a long story"})");
  const auto started = call("start", "run.start", start);
  ASSERT_TRUE(started.as_object().contains("result")) << json::to_string(started);
  const std::string run_id = text_of(started.at("result").at("run_id"));
  const std::string conversation_id = text_of(started.at("result").at("conversation_id"));
  ASSERT_TRUE(event("message.delta", run_id)) << program.stderr_text();

  // The start was recorded as a submission under its request id, now carried by the run.
  const auto submission = call("sub", "conversation.submission.get",
                               json::Object{{"submission_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  EXPECT_EQ(submission.at("result").at("status").as_string(), "running") << json::to_string(submission);

  // A second start on the busy conversation is refused, and its submission says why.
  auto second = start;
  second.as_object()["client_request_id"] = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  second.as_object()["conversation_id"] = conversation_id;
  const auto refused = call("second", "run.start", second);
  ASSERT_TRUE(refused.as_object().contains("error")) << json::to_string(refused);
  const auto blocked = call("sub2", "conversation.submission.get",
                            json::Object{{"submission_id", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"}});
  EXPECT_EQ(blocked.at("result").at("status").as_string(), "blocked") << json::to_string(blocked);
  EXPECT_EQ(blocked.at("result").at("error").as_string(),
            "Hội thoại này đang có tác vụ chạy. Hãy dừng hoặc chờ hoàn tất.");

  // A message sent meanwhile becomes input of the running run.
  const auto follow = parse(R"({"conversation_id":")" + conversation_id + R"(","prompt":"And then?","permissions":)" +
                            kPermissions + R"(,"submission_id":")" + std::string(kSubmission) + R"("})");
  const auto sent = call("follow", "conversation.submit", follow);
  ASSERT_TRUE(sent.as_object().contains("result")) << json::to_string(sent);
  auto queued = read_until([](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind").as_string() == "conversation.submission.changed" &&
           event->at("data").at("receipt").at("status").as_string() == "queued";
  });
  ASSERT_TRUE(queued) << program.stderr_text();
  EXPECT_EQ(text_of(queued->at("event").at("data").at("receipt").at("run_id")), run_id);

  const json::Object id{{"id", conversation_id}};
  const auto busy = call("busy", "conversation.delete", id);
  ASSERT_TRUE(busy.as_object().contains("error")) << json::to_string(busy);
  EXPECT_EQ(busy.at("error").at("message").as_string(), "conversation_busy");

  ASSERT_TRUE(program.send(request("stop", "run.cancel", json::Object{{"run_id", run_id}})));
  ASSERT_TRUE(event("run.finished", run_id)) << program.stderr_text();
  const auto deleted = call("delete", "conversation.delete", id);
  ASSERT_TRUE(deleted.as_object().contains("result")) << json::to_string(deleted);
  EXPECT_TRUE(deleted.at("result").at("deleted").as_bool());
  // The event left before the reply.
  std::vector<std::string> gone;
  for (const auto& line : seen) {
    const auto* event = line.as_object().if_contains("event");
    if (event != nullptr && event->at("kind").as_string() == "conversation.deleted") {
      gone.push_back(text_of(event->at("data").at("id")));
    }
  }
  EXPECT_EQ(gone, std::vector<std::string>{conversation_id});
  const auto read = call("get", "conversation.get", id);
  EXPECT_EQ(read.at("error").at("message").as_string(), "Không tìm thấy cuộc trò chuyện.") << json::to_string(read);
}

// A submission is bound to the account the app signed the runtime in to: the conversation it made
// keeps that account even before any run of it, and a message sent to it under another account is
// held back. What the message keeps of its attachments is only what names a real place.
TEST_F(ConversationWire, ASubmissionKeepsTheAccountItWasSentUnder) {
  const auto signed_in = [&](std::string id, std::string identity) {
    const auto reply = call(id, "account.session", json::Object{{"identity", identity}});
    EXPECT_EQ(json::to_string(reply.at("result")), R"({"connected":true})") << json::to_string(reply);
  };
  const auto blocked_with = [&](const std::string& id) -> std::string {
    auto blocked = read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("kind").as_string() == "conversation.submission.changed" &&
             event->at("data").at("receipt").at("submission_id").as_string() == id &&
             event->at("data").at("receipt").at("status").as_string() == "blocked";
    });
    if (!blocked) return "not blocked: " + program.stderr_text();
    return text_of(blocked->at("event").at("data").at("receipt").at("error"));
  };
  signed_in("a", "a@example.com");
  const std::string file = (data.path() / "note.txt").string();
  std::ofstream(file) << "note";
  const std::string permissions = R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,)"
                                  R"("mcp_tools":[],"attachments":[{"path":"note.txt","name":"rel","kind":"file"},)"
                                  R"({"path":")" + file + R"(","name":"note.txt","kind":"file"}]})";
  const auto first = parse(R"({"conversation_id":null,"prompt":"Hello","permissions":)" + permissions +
                           R"(,"settings":)" + kSettings + R"(,"submission_id":")" + std::string(kSubmission) +
                           R"("})");
  const auto submitted = call("submit", "conversation.submit", first);
  ASSERT_TRUE(submitted.as_object().contains("result")) << json::to_string(submitted);
  const std::string conversation_id = text_of(submitted.at("result").at("conversation_id"));
  const auto& change = seen[seen.size() - 2].at("event");
  ASSERT_EQ(change.at("kind").as_string(), "conversation.submission.changed") << json::to_string(change);
  EXPECT_EQ(json::to_string(change.at("data").at("message").at("attachments")),
            R"([{"path":")" + file + R"(","name":"note.txt","kind":"file","size":4}])");
  // The grant itself still refuses the relative path when the run would start.
  EXPECT_EQ(blocked_with(std::string(kSubmission)), "Tệp đính kèm không hợp lệ.");

  signed_in("b", "b@example.com");
  const std::string second_id = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  const auto second = parse(R"({"conversation_id":")" + conversation_id + R"(","prompt":"Again","permissions":)" +
                            kPermissions + R"(,"settings":)" + kSettings + R"(,"submission_id":")" + second_id +
                            R"("})");
  ASSERT_TRUE(call("second", "conversation.submit", second).as_object().contains("result"));
  EXPECT_EQ(blocked_with(second_id), "Hội thoại thuộc tài khoản khác.");
}

// The app is handed every submission as the request it would send itself: a run start under the
// attempt's id, which the app's own `run.start` then carries from received through preparing to
// running. A refused host call blocks the submission with the app's text; one blocked while it
// was meant for a run that has since ended starts a run of its own when retried.
TEST_F(ConversationWire, TheAppStartsEachSubmissionAsItsOwnRequest) {
  const auto replies = [](const kovra::testing::RecordedRequest& request) {
    if (request.body.find("conversation_title") != std::string::npos) {
      return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"T\"})"}));
    }
    if (request.body.find("Tell a long story") != std::string::npos &&
        request.body.find("And then?") == std::string::npos) {
      const auto frames = answer_frames("resp_long", {"Once"});
      auto reply = FakeReply::events({frames[0], frames[1]});
      reply.ending = FakeReply::Ending::stall;
      return reply;
    }
    return FakeReply::events(answer_frames("resp_1", {"Done"}));
  };
  for (int i = 0; i < 12; ++i) provider.push(replies);
  const auto submit = [&](const std::string& id, const std::string& conversation, const std::string& prompt) {
    const auto params = parse(R"({"conversation_id":)" + conversation + R"(,"prompt":")" + prompt +
                              R"(","permissions":)" + kPermissions + R"(,"settings":)" + kSettings +
                              R"(,"submission_id":")" + id + R"("})");
    return call("submit-" + id, "conversation.submit", params);
  };
  // The statuses of the changes of `id` read so far, up to the line `until` (all when empty).
  const auto statuses = [&](const std::string& id, const std::string& until = {}) {
    std::vector<std::string> out;
    for (const auto& line : seen) {
      const auto* reply = line.as_object().if_contains("id");
      if (!until.empty() && reply != nullptr && reply->is_string() && reply->as_string() == until) break;
      const auto* event = line.as_object().if_contains("event");
      if (event == nullptr || event->at("kind").as_string() != "conversation.submission.changed") continue;
      const auto& receipt = event->at("data").at("receipt");
      if (receipt.at("submission_id").as_string() == id) out.emplace_back(receipt.at("status").as_string());
    }
    return out;
  };
  const auto settled = [&](const std::string& id, std::string_view status) {
    return read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("kind").as_string() == "conversation.submission.changed" &&
             event->at("data").at("receipt").at("submission_id").as_string() == id &&
             event->at("data").at("receipt").at("status").as_string() == status;
    });
  };

  // A first message: the app is asked to start its run under the submission's own id.
  const std::string first(kSubmission);
  const auto receipt = submit(first, "null", "Hello there");
  ASSERT_TRUE(receipt.as_object().contains("result")) << json::to_string(receipt);
  const std::string conversation = text_of(receipt.at("result").at("conversation_id"));
  auto started = event("run.started");
  ASSERT_TRUE(started) << program.stderr_text();
  ASSERT_TRUE(event("run.finished", text_of(started->at("event").at("run_id")))) << program.stderr_text();
  const auto starts = desktop.host_calls_of("run.start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& asked = starts[0].params.as_object();
  EXPECT_EQ(text_of(asked.at("client_request_id")), first);
  EXPECT_EQ(text_of(asked.at("conversation_id")), conversation);
  EXPECT_EQ(text_of(asked.at("prompt")), "Hello there");
  for (const char* absent : {"submission_id", "run_id", "kind"}) EXPECT_FALSE(asked.contains(absent)) << absent;
  EXPECT_TRUE(desktop.host_calls_of("run.input").empty());
  // Received, preparing and running were all told before the app's own start was answered.
  const auto told = statuses(first, starts[0].forwarded_as);
  ASSERT_GE(told.size(), 3u) << ::testing::PrintToString(told);
  EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + 3),
            (std::vector<std::string>{"received", "preparing", "running"}));

  // The app refusing the start blocks the message with the app's words, and says so.
  const std::string refused = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  desktop.answer_once("run.start", HostCallAnswer::fail("The app could not start it"));
  ASSERT_TRUE(submit(refused, "null", "Again").as_object().contains("result"));
  const auto blocked = settled(refused, "blocked");
  ASSERT_TRUE(blocked) << program.stderr_text();
  EXPECT_EQ(text_of(blocked->at("event").at("data").at("receipt").at("error")), "The app could not start it");

  // Sent while a run is going, a message is that run's input; the app refusing the input blocks
  // it, and once the run has ended a retry asks for a run of its own, not input of the ended one.
  auto long_run = parse(R"({"project_id":null,"resume_run_id":null,"settings":)" + kSettings +
                        R"(,"permissions":)" + kPermissions +
                        R"(,"client_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","conversation_id":null,)"
                        R"("prompt":"Tell a long story"})");
  const auto going = call("long", "run.start", long_run);
  ASSERT_TRUE(going.as_object().contains("result")) << json::to_string(going);
  const std::string run_id = text_of(going.at("result").at("run_id"));
  const std::string busy = text_of(going.at("result").at("conversation_id"));
  ASSERT_TRUE(event("message.delta", run_id)) << program.stderr_text();
  const std::string follow = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  desktop.answer_once("run.input", HostCallAnswer::fail("The app was busy"));
  ASSERT_TRUE(submit(follow, "\"" + busy + "\"", "And then?").as_object().contains("result"));
  ASSERT_TRUE(settled(follow, "blocked")) << program.stderr_text();
  const auto inputs = desktop.host_calls_of("run.input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(json::to_string(inputs[0].params), R"({"run_id":")" + run_id + R"(","client_request_id":")" + follow +
                                                   R"(","kind":"follow_up","text":"And then?"})");
  ASSERT_TRUE(program.send(request("stop", "run.cancel", json::Object{{"run_id", run_id}})));
  ASSERT_TRUE(event("run.finished", run_id)) << program.stderr_text();
  const std::string attempt = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";
  const auto retried = call("retry", "conversation.submission.retry",
                            json::Object{{"submission_id", follow}, {"attempt_id", attempt}});
  ASSERT_TRUE(retried.as_object().contains("result")) << json::to_string(retried);
  ASSERT_TRUE(settled(follow, "running")) << program.stderr_text();
  EXPECT_EQ(desktop.host_calls_of("run.input").size(), 1u);
  const auto restarted = desktop.host_calls_of("run.start");
  ASSERT_EQ(restarted.size(), 3u);
  EXPECT_EQ(text_of(restarted.back().params.at("client_request_id")), attempt);
  EXPECT_EQ(text_of(restarted.back().params.at("conversation_id")), busy);
}

}  // namespace
}  // namespace kovra::e2e
