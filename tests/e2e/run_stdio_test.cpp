// Whole runs over the stdio wire against the loopback model provider: a run streamed to its end
// and read back, and a run stopped while its answer is still streaming.

#include <gtest/gtest.h>

#include <functional>

#include "e2e/run_session.hpp"
#include "e2e/runtime_process.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// The runtime, initialised and signed in to the managed model service served by the loopback
// provider.
class RunWire : public ::testing::Test {
 protected:
  // Init has to come before the sign-in, and each reply is read before the next request goes out.
  // These replies are taken with read_reply and not put into `seen`, so checks over `seen` cover
  // only what a test reads itself.
  void SetUp() override {
    ASSERT_TRUE(program.send(request("init", "runtime.init", init_params(data.path()))));
    auto init = program.read_reply();
    ASSERT_TRUE(init && init->as_object().contains("result")) << (init ? json::to_string(*init) : "no reply");
    json::Object session;
    session["endpoint"] = provider.base_url();
    session["token"] = std::string(64, 'b');
    session["business_id"] = 7;
    json::Object models;
    models[kRunModel] = "openai";
    session["models"] = std::move(models);
    ASSERT_TRUE(program.send(request("session", "managed.session", session)));
    auto ready = program.read_reply();
    ASSERT_TRUE(ready && ready->as_object().contains("result")) << (ready ? json::to_string(*ready) : "no reply");
  }

  // `conversation` is pasted in as raw JSON: the default null starts a new conversation, and an
  // existing id has to bring its own quotes, so c1 is passed as "\"c1\"". `prompt` and
  // `request_id` are pasted between quotes as they are, so a quote or backslash in them has to
  // come already escaped.
  json::Object start_params(std::string prompt, std::string request_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                            std::string conversation = "null") {
    // The grant is supervised, with no origins and no workspace, and the settings claim no tool
    // support; a test that needs more changes the returned object before sending it.
    return parse(R"({"project_id":null,"resume_run_id":null,"settings":{"provider":"kovra","model":")" +
                 std::string(kRunModel) +
                 R"(","locale":"en","max_iterations":0,"context_window":128000,"max_output_tokens":1024},)"
                 R"("permissions":{"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,)"
                 R"("mcp_tools":[]},)"
                 R"("client_request_id":")" +
                 request_id + R"(","conversation_id":)" + conversation + R"(,"prompt":")" + prompt + R"("})")
        .as_object();
  }

  // Reads lines until `done` holds for one; every line read is kept.
  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done) {
    // The 20 seconds apply to each line, not to the whole wait. A line is stored before it is
    // tested, so the matching one is in `seen` too. Lines passed over are not offered again to a
    // later call, so tests have to wait for things in the order they come.
    for (;;) {
      auto line = program.read_json(20s);
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (done(*line)) return line;
    }
  }

  std::optional<json::Value> reply_to(std::string_view id) {
    // Event lines that arrive ahead of the reply are passed over here and stay in `seen` for later
    // checks.
    return read_until([id](const json::Value& line) {
      const auto* member = line.as_object().if_contains("id");
      return member != nullptr && member->is_string() && member->as_string() == id;
    });
  }

  std::optional<json::Value> run_finished(const std::string& run_id) {
    return read_until([&run_id](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("kind").as_string() == "run.finished" &&
             event->at("run_id").as_string() == run_id;
    });
  }

  // The kinds of the run's event lines, in the order they came.
  std::vector<std::string> kinds_of(const std::string& run_id) const {
    std::vector<std::string> kinds;
    for (const auto& line : seen) {
      const auto* event = line.as_object().if_contains("event");
      if (event != nullptr && event->at("run_id").as_string() == run_id) kinds.push_back(text_of(event->at("kind")));
    }
    return kinds;
  }

  // Members are destroyed in reverse order, so the program goes first, while its data folder and
  // the provider still exist.
  FakeProvider provider;
  TempDir data;
  RuntimeProcess program;
  std::vector<json::Value> seen;
};

TEST_F(RunWire, RunStreamsToItsEndAndReadsBack) {
  // Both replies are queued before the run starts: the first answers the prompt in two deltas, the
  // second answers the request for a title.
  provider.push(FakeReply::events(answer_frames("resp_1", {"Hello", " there"})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Greeting\"})"})));
  ASSERT_TRUE(program.send(request("start", "run.start", start_params("Say hello"))));
  auto started = reply_to("start");
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->as_object().contains("result")) << json::to_string(*started);
  const auto& result = started->at("result");
  EXPECT_EQ(result.at("status").as_string(), "running");
  const std::string run_id = text_of(result.at("run_id"));
  const std::string conversation_id = text_of(result.at("conversation_id"));

  auto finished = run_finished(run_id);
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");
  EXPECT_EQ(finished->at("event").at("data").at("reason").as_string(), "model_end");

  // Taken before reading on for the title. Reading stopped at this run's `run.finished`, so that
  // is the last kind in the list; the first one shows that no other event of the run came ahead of
  // `run.started`, not even before the start's reply.
  const auto kinds = kinds_of(run_id);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "run.started");
  EXPECT_EQ(kinds.back(), "run.finished");
  // The streamed text, then the usage, then the whole message.
  std::vector<std::string> answer;
  // Other kinds are dropped, so the comparison holds whatever else the run reports in between. Two
  // deltas are expected because the reply was built from two pieces.
  for (const auto& kind : kinds) {
    if (kind == "message.delta" || kind == "model.completed" || kind == "message.completed") answer.push_back(kind);
  }
  EXPECT_EQ(answer,
            (std::vector<std::string>{"message.delta", "message.delta", "model.completed", "message.completed"}));
  // Sequence numbers of the run's lines only grow.
  std::int64_t last = 0;
  // Starting from 0 requires the first number to be at least 1. Gaps pass and repeats fail: 2, 5,
  // 9 is accepted, 2, 5, 5 is not.
  for (const auto& line : seen) {
    const auto* event = line.as_object().if_contains("event");
    if (event == nullptr) continue;
    const auto sequence = event->at("sequence").to_number<std::int64_t>();
    EXPECT_GT(sequence, last);
    last = sequence;
  }

  // The title made from the first message replaces the placeholder.
  auto titled = read_until([](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind").as_string() == "conversation.changed";
  });
  // The wait began after `run.finished` was read, so the title change has to follow the run's end.
  ASSERT_TRUE(titled) << program.stderr_text();
  EXPECT_EQ(titled->at("event").at("data").at("title").as_string(), "Greeting");

  ASSERT_TRUE(program.send(request("get", "conversation.get", json::Object{{"id", conversation_id}})));
  auto conversation = reply_to("get");
  ASSERT_TRUE(conversation && conversation->as_object().contains("result")) << json::to_string(*conversation);
  // Searching the serialised result avoids depending on where the messages sit in it. "Hello
  // there" is in neither delta alone, so finding it shows that the stored message joins them.
  const std::string text = json::to_string(conversation->at("result"));
  EXPECT_NE(text.find("Say hello"), std::string::npos) << text;
  EXPECT_NE(text.find("Hello there"), std::string::npos) << text;
  EXPECT_EQ(conversation->at("result").at("conversation").at("title").as_string(), "Greeting");

  // The model was told who it is and, in one object, the grant and the machine it acts on.
  ASSERT_FALSE(provider.requests().empty());
  auto body = json::parse(provider.requests().front().body);
  ASSERT_TRUE(body && body->as_object().contains("instructions"));
  const std::string instructions(body->at("instructions").as_string());
  EXPECT_TRUE(instructions.starts_with("You are Kovra, a desktop assistant.")) << instructions;
  // The leading newline lets the heading match only at the start of a line.
  const std::string_view heading = "\nRuntime-enforced task grant: ";
  const auto at = instructions.find(heading);
  ASSERT_NE(at, std::string::npos) << instructions;
  const std::string rest = instructions.substr(at + heading.size());
  // The object takes up the rest of the heading's line. When no newline follows, `find` gives npos
  // and the view runs to the end of the text. `rest` is a named string because the view points
  // into it.
  const auto context = json::parse(std::string_view(rest).substr(0, rest.find('\n')));
  ASSERT_TRUE(context) << rest;
  EXPECT_EQ(context->at("execution_environment").at("os"), json::Value("linux"));
  EXPECT_TRUE(context->as_object().contains("policy"));

  // The same request again answers the same run and starts nothing.
  ASSERT_TRUE(program.send(request("again", "run.start", start_params("Say hello"))));
  auto again = reply_to("again");
  ASSERT_TRUE(again && again->as_object().contains("result")) << json::to_string(*again);
  EXPECT_EQ(text_of(again->at("result").at("run_id")), run_id);
}

// Every request to the provider after the first rides the connection the first one opened: no new
// connect (and against a real provider no new TLS handshake) per turn.
TEST_F(RunWire, TwoTurnsOfAConversationShareOneConnection) {
  provider.push(FakeReply::events(answer_frames("resp_1", {"Hello"})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Greeting\"})"})));
  ASSERT_TRUE(program.send(request("start", "run.start", start_params("Say hello"))));
  auto started = reply_to("start");
  ASSERT_TRUE(started && started->as_object().contains("result")) << json::to_string(*started);
  ASSERT_TRUE(run_finished(text_of(started->at("result").at("run_id")))) << program.stderr_text();
  // The title request is made before the next turn asks anything of the model.
  ASSERT_TRUE(read_until([](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind").as_string() == "conversation.changed";
  })) << program.stderr_text();

  provider.push(FakeReply::events(answer_frames("resp_2", {"Again"})));
  const std::string conversation = "\"" + text_of(started->at("result").at("conversation_id")) + "\"";
  // A request id of its own is needed here: repeating the first one would answer the first run
  // again instead of starting a turn.
  ASSERT_TRUE(program.send(
      request("next", "run.start", start_params("Once more", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b", conversation))));
  auto next = reply_to("next");
  ASSERT_TRUE(next && next->as_object().contains("result")) << json::to_string(*next);
  auto finished = run_finished(text_of(next->at("result").at("run_id")));
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");

  // The first turn, the title and the second turn make three requests.
  EXPECT_EQ(provider.requests().size(), 3u);
  EXPECT_EQ(provider.connections(), 1);
}

TEST_F(RunWire, CancelWhileStreamingEndsCancelled) {
  // Only the opening frames are sent, enough to bring one delta, with no completing frame.
  // Stalling keeps the stream open after them, so the answer does not complete and the cancel is
  // what ends the run.
  auto reply = FakeReply::events({answer_frames("resp_1", {"Hel"})[0], answer_frames("resp_1", {"Hel"})[1]});
  reply.ending = FakeReply::Ending::stall;
  provider.push(std::move(reply));
  ASSERT_TRUE(program.send(request("start", "run.start", start_params("Tell a long story"))));
  auto started = reply_to("start");
  ASSERT_TRUE(started && started->as_object().contains("result")) << json::to_string(*started);
  const std::string run_id = text_of(started->at("result").at("run_id"));

  // Wait for the first streamed text of the run, then stop it while the provider holds the stream.
  auto streaming = read_until([&run_id](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("run_id").as_string() == run_id &&
           event->at("kind").as_string() == "message.delta";
  });
  ASSERT_TRUE(streaming) << program.stderr_text();
  // A second run on the busy conversation is refused.
  const std::string conversation = "\"" + text_of(started->at("result").at("conversation_id")) + "\"";
  // The new request id matters: with the first run's id this would be taken as a repeat of that
  // start and answered with its run, not refused.
  ASSERT_TRUE(program.send(
      request("second", "run.start", start_params("More", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b", conversation))));
  auto second = reply_to("second");
  ASSERT_TRUE(second && second->as_object().contains("error")) << json::to_string(*second);
  EXPECT_EQ(second->at("error").at("message").as_string(),
            "Hội thoại này đang có tác vụ chạy. Hãy dừng hoặc chờ hoàn tất.");
  // The reply only acknowledges the stop; the end is reported by a later event. That order is part
  // of the check, because a `run.finished` passed over while waiting for the reply would not be
  // found by run_finished below.
  ASSERT_TRUE(program.send(request("stop", "run.cancel", json::Object{{"run_id", run_id}})));
  auto stopping = reply_to("stop");
  ASSERT_TRUE(stopping && stopping->as_object().contains("result")) << json::to_string(*stopping);
  EXPECT_TRUE(stopping->at("result").at("cancelling").as_bool());

  auto finished = run_finished(run_id);
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "cancelled");
  EXPECT_EQ(finished->at("event").at("data").at("reason").as_string(), "user_stop");
  // The provider is still holding the stream, so the connection closes only if the program drops
  // it when the run is cancelled.
  EXPECT_TRUE(provider.wait_client_closed(5s));

  // An ended run is reported as such.
  ASSERT_TRUE(program.send(request("stop2", "run.cancel", json::Object{{"run_id", run_id}})));
  auto again = reply_to("stop2");
  ASSERT_TRUE(again && again->as_object().contains("result")) << json::to_string(*again);
  EXPECT_TRUE(again->at("result").at("already_finished").as_bool());
  EXPECT_EQ(again->at("result").at("status").as_string(), "cancelled");
}

TEST_F(RunWire, GrantChecksRefuseARunBeforeItStarts) {
  // The first three have a scheme but differ from the plain origin form: a capital in the host, a
  // user name, and the scheme's own port 443 written out. They share one sentence that asks for
  // the full origin. The last has no scheme and gets a URL parsing message instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Example.com", "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"https://user@example.com", "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"https://example.com:443", "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"example.com", "relative URL without a base"},
  };
  int n = 0;
  for (const auto& [origin, sentence] : cases) {
    const std::string id = "grant-" + std::to_string(n);
    // `n` goes from 0 to 3 over the cases, so the id ends in 10 to 13 and its last group keeps
    // twelve digits. Each case gets a fresh id. The increment sits here, after `id` was built from
    // the old value.
    auto params = start_params("Hi", "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + n++));
    params["permissions"].as_object()["origins"] = json::Array{json::Value(origin)};
    ASSERT_TRUE(program.send(request(id, "run.start", params)));
    auto refused = reply_to(id);
    ASSERT_TRUE(refused) << program.stderr_text();
    ASSERT_TRUE(refused->as_object().contains("error")) << json::to_string(*refused);
    EXPECT_EQ(refused->at("error").at("message").as_string(), sentence) << origin;
  }
  // A browser origin in its ASCII form, with a port that is not the scheme's own, passes.
  auto params = start_params("Hi", "0f8fad5b-d9cb-469f-a165-708677289599");
  params["permissions"].as_object()["origins"] = json::Array{"https://xn--bcher-kva.example:8443"};
  provider.push(FakeReply::events(answer_frames("resp_1", {"Hi"})));
  ASSERT_TRUE(program.send(request("accepted", "run.start", params)));
  auto accepted = reply_to("accepted");
  ASSERT_TRUE(accepted && accepted->as_object().contains("result")) << json::to_string(*accepted);
  ASSERT_TRUE(run_finished(text_of(accepted->at("result").at("run_id")))) << program.stderr_text();
}

TEST_F(RunWire, FilesChangeUnderSupervisionWaitsForApproval) {
  const auto folder = data.path() / "work";
  std::filesystem::create_directories(folder);
  auto params = start_params("Write a note");
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["workspace"] = folder.string();
  const std::string arguments = R"({\"path\":\"note.txt\",\"expected_hash\":null,\"content\":\"hi\"})";
  // The answer has no text delta: the completed response carries a single `write` call, which the
  // run has to act on.
  provider.push(FakeReply::events(
      {R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})",
       R"({"type":"response.completed","response":{"id":"resp_1","status":"completed",)"
       R"("output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write","arguments":")" +
           arguments + R"("}],"usage":{"input_tokens":12,"output_tokens":3}}})"}));
  ASSERT_TRUE(program.send(request("start", "run.start", params)));
  auto started = reply_to("start");
  ASSERT_TRUE(started && started->as_object().contains("result")) << json::to_string(*started);
  const std::string run_id = text_of(started->at("result").at("run_id"));

  // The files tools were offered to the model, and the change waits for the person.
  auto asked = read_until([&run_id](const json::Value& line) {
    // Accepting `run.finished` as well makes a run that ends without asking fail at once on the
    // kind check, with that line printed, instead of after a 20 second wait.
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("run_id").as_string() == run_id &&
           (event->at("kind").as_string() == "approval.required" || event->at("kind").as_string() == "run.finished");
  });
  ASSERT_TRUE(asked) << program.stderr_text();
  EXPECT_EQ(asked->at("event").at("kind").as_string(), "approval.required") << json::to_string(*asked);
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().body.find(R"("name":"write")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "note.txt"));

  // The cancel's reply is not awaited separately; run_finished reads past it.
  ASSERT_TRUE(program.send(request("stop", "run.cancel", json::Object{{"run_id", run_id}})));
  auto finished = run_finished(run_id);
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(folder / "note.txt"));
}

}  // namespace
}  // namespace kovra::e2e
