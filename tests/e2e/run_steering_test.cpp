// Changing and stopping a run over the stdio wire while the loopback provider streams its answer:
// a steering message and a model change reach the run's next turn, and a stop-and-wait answers
// only once the run has ended.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e/run_session.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/agent_core/resume_prompt.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

constexpr std::string_view kOtherModel = "gpt-test-2";

std::string created(const std::string& id) {
  return R"({"type":"response.created","response":{"id":")" + id + R"(","status":"in_progress","output":[]}})";
}

std::string delta(const std::string& text) {
  return R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
         text + R"("})";
}

// Repeats the text that the delta carried, now as the final message, with fixed usage counts of 12
// and 3. `text` is pasted into a JSON string here and in delta(), so its quotes have to come
// escaped: a title is passed as {\"title\":\"Note\"} and decodes to {"title":"Note"}.
std::string completed(const std::string& id, const std::string& text) {
  return R"({"type":"response.completed","response":{"id":")" + id +
         R"(","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant",)"
         R"("content":[{"type":"output_text","text":")" +
         text + R"(","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":3}}})";
}

FakeReply answer(const std::string& id, const std::string& text) {
  return FakeReply::events({created(id), delta(text), completed(id, text)});
}

// An answer that streams its first words, then holds the rest back for `hold`.
FakeReply slow_answer(const std::string& id, const std::string& text, std::chrono::milliseconds hold) {
  auto reply = answer(id, text);
  // The last piece is the `response.completed` frame. The whole text has already gone out in the
  // delta, so the run shows text but its turn stays open until the pause is over.
  reply.body.back().pause = hold;
  return reply;
}

// The runtime, initialised and signed in to the managed model service on the loopback provider.
class SteeringWire : public ::testing::Test {
 protected:
  // Both models are given at sign-in, ahead of the run, so that a test can switch between them.
  // Both replies are awaited here, so a test's first request meets a signed-in runtime.
  void SetUp() override {
    ASSERT_TRUE(program.send(request("init", "runtime.init", init_params(data.path()))));
    auto init = program.read_reply();
    ASSERT_TRUE(init && init->as_object().contains("result")) << (init ? json::to_string(*init) : "no reply");
    json::Object models;
    models[kRunModel] = "openai";
    models[kOtherModel] = "openai";
    json::Object session{{"endpoint", provider.base_url()}, {"token", std::string(64, 'b')}, {"business_id", 7}};
    session["models"] = std::move(models);
    ASSERT_TRUE(program.send(request("session", "managed.session", session)));
    auto ready = program.read_reply();
    ASSERT_TRUE(ready && ready->as_object().contains("result")) << (ready ? json::to_string(*ready) : "no reply");
  }

  // Used for the start and for `run.model`, so the two differ in the model name alone.
  static json::Object settings(std::string_view model) {
    return parse(R"({"provider":"kovra","model":")" + std::string(model) +
                 R"(","locale":"en","max_iterations":0,"context_window":128000,"max_output_tokens":1024})")
        .as_object();
  }

  // Starts a run and answers its id.
  std::string start(const std::string& prompt) {
    // The client request id is fixed, so one test starts one run through here: a repeated id
    // answers the run it already started.
    json::Object params =
        parse(R"({"project_id":null,"resume_run_id":null,)"
              R"("permissions":{"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,)"
              R"("mcp_tools":[]},)"
              R"("client_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","conversation_id":null})")
            .as_object();
    params["settings"] = settings(kRunModel);
    // Set as a value, not pasted into the literal, so the prompt needs no escaping.
    params["prompt"] = prompt;
    EXPECT_TRUE(program.send(request("start", "run.start", params)));
    auto started = reply_to("start");
    // A function that returns a value cannot use the fatal ASSERT macros, which return without
    // one. It records the failure and answers an empty id, which callers have to check before they
    // wait for events.
    if (!started || !started->as_object().contains("result")) {
      ADD_FAILURE() << (started ? json::to_string(*started) : program.stderr_text());
      return {};
    }
    return text_of(started->at("result").at("run_id"));
  }

  // Reads lines until `done` holds for one; every line read is kept.
  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done) {
    // Gives up once no line comes within 20 seconds. Lines passed over remain only in `seen`; a
    // later call starts with the next unread line. That is why the tests below either wait in the
    // order things happen or scan `seen`.
    for (;;) {
      auto line = program.read_json(20s);
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (done(*line)) return line;
    }
  }

  std::optional<json::Value> reply_to(std::string_view id) {
    return read_until([id](const json::Value& line) {
      const auto* member = line.as_object().if_contains("id");
      return member != nullptr && member->is_string() && member->as_string() == id;
    });
  }

  // Matches run and kind together, on lines not read yet. An event that passed while a reply was
  // awaited is not found here.
  std::optional<json::Value> event(const std::string& run_id, std::string_view kind) {
    return read_until([&run_id, kind](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id").as_string() == run_id && event->at("kind").as_string() == kind;
    });
  }

  // Declared before the program so that it is destroyed after it; the same goes for the data
  // folder, which a derived fixture also builds on.
  FakeProvider provider;
  TempDir data;
  RuntimeProcess program;
  std::vector<json::Value> seen;
};

TEST_F(SteeringWire, InputAndModelChangeReachTheNextTurn) {
  // Holding the completed frame back for 4 seconds gives the window in which both changes have to
  // be accepted. It is well under the 20 second wait for a line, so the pause alone cannot fail a
  // read. The replies stand in the order of use: two turns, then the title.
  provider.push(slow_answer("resp_1", "Working", 4000ms));
  provider.push(answer("resp_2", "Shorter now"));
  provider.push(answer("resp_t", R"({\"title\":\"Steered\"})"));
  const std::string run_id = start("Write a long report");
  ASSERT_FALSE(run_id.empty());
  // The first text shows that the turn is under way, so what follows is queued for the next turn
  // and cannot be part of the first request.
  ASSERT_TRUE(event(run_id, "message.delta")) << program.stderr_text();

  // While the first answer is still streaming, the person steers and switches the model.
  json::Object steer{{"run_id", run_id},
                     {"client_request_id", "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"},
                     {"kind", "steer"},
                     {"text", "Keep it short"}};
  ASSERT_TRUE(program.send(request("steer", "run.input", steer)));
  auto steered = reply_to("steer");
  ASSERT_TRUE(steered && steered->as_object().contains("result")) << json::to_string(*steered);
  // Compares the serialised reply, so an extra member or another order fails. The queued input
  // keeps the client's request id as its own.
  EXPECT_EQ(json::to_string(steered->at("result")), R"({"queued":true,"id":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"})");
  ASSERT_TRUE(program.send(
      request("model", "run.model", json::Object{{"run_id", run_id}, {"settings", settings(kOtherModel)}})));
  auto switched = reply_to("model");
  ASSERT_TRUE(switched && switched->as_object().contains("result")) << json::to_string(*switched);
  EXPECT_EQ(json::to_string(switched->at("result")), R"({"queued":true})");
  // The switch is shown as the run's activity.
  bool announced = false;
  // Scans lines already read: the activity has to have come by the time the `run.model` reply did.
  // Snapshot changes without an activity, or with one of another kind, are passed over.
  for (const auto& line : seen) {
    const auto* e = line.as_object().if_contains("event");
    if (e == nullptr || e->at("kind").as_string() != "snapshot.changed") continue;
    const auto* activity = e->at("data").as_object().if_contains("activity");
    announced = announced || (activity != nullptr && activity->at("kind").as_string() == "model_switch");
  }
  EXPECT_TRUE(announced);

  auto finished = event(run_id, "run.finished");
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");
  // The queued changes kept the run going for a second turn, asked of the new model with the
  // steering message; nothing is left queued.
  const auto requests = provider.requests();
  // The title request may or may not be in by now, so at least two are asked for. The run's two
  // turns are the first two requests.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(parse(requests[0].body).at("model").as_string(), kRunModel);
  EXPECT_EQ(parse(requests[1].body).at("model").as_string(), kOtherModel);
  EXPECT_EQ(requests[0].body.find("Keep it short"), std::string::npos);
  EXPECT_NE(requests[1].body.find("Keep it short"), std::string::npos) << requests[1].body;
  const std::string conversation_id = text_of(finished->at("event").at("conversation_id"));
  ASSERT_TRUE(program.send(request("get", "conversation.get", json::Object{{"id", conversation_id}})));
  auto conversation = reply_to("get");
  ASSERT_TRUE(conversation && conversation->as_object().contains("result")) << json::to_string(*conversation);
  EXPECT_TRUE(conversation->at("result").at("queued_inputs").as_array().empty()) << json::to_string(*conversation);
  // The run's record follows the switch.
  EXPECT_EQ(conversation->at("result").at("runs").at(0).at("model").as_string(), kOtherModel);
}

TEST_F(SteeringWire, StopAndWaitAnswersAfterTheRunEnded) {
  // No completed frame follows and the stream stays open, so the answer does not complete and the
  // stop is what ends the run.
  auto stalled = FakeReply::events({created("resp_1"), delta("Once upon")});
  stalled.ending = FakeReply::Ending::stall;
  provider.push(std::move(stalled));
  const std::string run_id = start("Tell a long story");
  ASSERT_FALSE(run_id.empty());
  ASSERT_TRUE(event(run_id, "message.delta")) << program.stderr_text();

  ASSERT_TRUE(program.send(request("stop", "run.stop_and_wait", json::Object{{"run_id", run_id}})));
  auto stopped = reply_to("stop");
  ASSERT_TRUE(stopped && stopped->as_object().contains("result")) << json::to_string(*stopped);
  EXPECT_EQ(json::to_string(stopped->at("result")), R"({"revoked":true,"run_id":")" + run_id + R"("})");
  // The run's last line came before the answer.
  bool ended_first = false;
  // Reading stopped at the stop's reply, so `seen` holds nothing later than that. Finding
  // `run.finished` in it proves the order: with the reply first, the event would still be unread
  // and the flag would stay false.
  for (const auto& line : seen) {
    const auto* e = line.as_object().if_contains("event");
    if (e != nullptr && e->at("run_id").as_string() == run_id && e->at("kind").as_string() == "run.finished") {
      ended_first = true;
      EXPECT_EQ(e->at("data").at("status").as_string(), "cancelled");
    }
  }
  EXPECT_TRUE(ended_first);

  // Nothing runs any more: a stop without a run id has nothing to stop.
  ASSERT_TRUE(program.send(request("again", "run.stop_and_wait", json::Object{})));
  auto again = reply_to("again");
  ASSERT_TRUE(again && again->as_object().contains("result")) << json::to_string(*again);
  EXPECT_EQ(json::to_string(again->at("result")), R"({"stopped":true,"already_finished":true})");
  // Input to the ended run is refused.
  json::Object late{{"run_id", run_id},
                    {"client_request_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
                    {"kind", "follow_up"},
                    {"text", "And then?"}};
  // This request id has not been used before, so the refusal is about the run and not about a
  // repeated request.
  ASSERT_TRUE(program.send(request("late", "run.input", late)));
  auto refused = reply_to("late");
  ASSERT_TRUE(refused && refused->as_object().contains("error")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("error").at("code").as_string(), "run_ended") << json::to_string(*refused);
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

// A run that may change files in a folder of its own; every change waits for the person.
class ApprovalWire : public SteeringWire {
 protected:
  // Queues the whole scenario's replies before the start: the write call, the answer to the turn
  // after the decision, and the title. Both decisions lead to that second turn, so approving and
  // declining share the same queue.
  std::string start_writing() {
    std::filesystem::create_directories(folder);
    // The arguments are a JSON string within the frame. Once the frame is parsed they read
    // {"path":"note.txt","expected_hash":null,"content":"hi"}.
    const std::string arguments = R"({\"path\":\"note.txt\",\"expected_hash\":null,\"content\":\"hi\"})";
    provider.push(FakeReply::events(
        {created("resp_1"),
         R"({"type":"response.completed","response":{"id":"resp_1","status":"completed",)"
         R"("output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write","arguments":")" +
             arguments + R"("}],"usage":{"input_tokens":12,"output_tokens":3}}})"}));
    provider.push(answer("resp_2", "Done"));
    provider.push(answer("resp_t", R"({\"title\":\"Note\"})"));
    json::Object params =
        parse(R"({"project_id":null,"resume_run_id":null,)"
              R"("permissions":{"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,)"
              R"("mcp_tools":[]},)"
              R"("client_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","conversation_id":null})")
            .as_object();
    params["settings"] = settings(kRunModel);
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["workspace"] = folder.string();
    params["prompt"] = "Write a note";
    EXPECT_TRUE(program.send(request("start", "run.start", params)));
    auto started = reply_to("start");
    if (!started || !started->as_object().contains("result")) {
      ADD_FAILURE() << (started ? json::to_string(*started) : program.stderr_text());
      return {};
    }
    return text_of(started->at("result").at("run_id"));
  }

  // The pending approval the app shows, read back as the app does.
  std::string pending_approval(const std::string& conversation_id) {
    EXPECT_TRUE(program.send(request("get", "conversation.get", json::Object{{"id", conversation_id}})));
    auto conversation = reply_to("get");
    if (!conversation || !conversation->as_object().contains("result")) {
      ADD_FAILURE() << (conversation ? json::to_string(*conversation) : "no reply");
      return {};
    }
    const auto& approval = conversation->at("result").at("approval");
    // With nothing pending the member is not an object and has no fields to read; the check turns
    // that into a failure that prints the whole conversation.
    if (!approval.is_object()) {
      ADD_FAILURE() << "no pending approval: " << json::to_string(conversation->at("result"));
      return {};
    }
    EXPECT_EQ(approval.at("status").as_string(), "pending");
    EXPECT_EQ(approval.at("reason").as_string(), "Kiểm tra hành động và phạm vi trước khi đồng ý.");
    return text_of(approval.at("id"));
  }

  // Runs the scenario up to the answer; answers the second request the model got.
  std::string answered(bool approved) {
    // The run sets the order: it stops at the approval, the approval's id is read from the
    // conversation, the answer lets the run go on to its second turn, and only then does it
    // finish. An empty result means the scenario broke off with a failure recorded.
    const std::string run_id = start_writing();
    if (run_id.empty()) return {};
    auto asked = event(run_id, "approval.required");
    if (!asked) {
      ADD_FAILURE() << program.stderr_text();
      return {};
    }
    const std::string approval_id = pending_approval(text_of(asked->at("event").at("conversation_id")));
    json::Object params{{"approval_id", approval_id}, {"approved", approved}};
    EXPECT_TRUE(program.send(request("answer", "approval.resolve", params)));
    auto accepted = reply_to("answer");
    EXPECT_TRUE(accepted && accepted->as_object().contains("result")) << (accepted ? json::to_string(*accepted) : "");
    if (accepted && accepted->as_object().contains("result")) {
      EXPECT_EQ(json::to_string(accepted->at("result")), R"({"accepted":true})");
    }
    auto finished = event(run_id, "run.finished");
    if (!finished) {
      ADD_FAILURE() << program.stderr_text();
      return {};
    }
    // The run completes for either decision: a declined change is an outcome told to the model,
    // not a failed run.
    EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");
    // An answered question cannot be answered again.
    EXPECT_TRUE(program.send(request("again", "approval.resolve", params)));
    // The same params were sent once more, so even an unchanged decision is refused: the approval
    // expired with its first answer.
    auto again = reply_to("again");
    EXPECT_TRUE(again && again->as_object().contains("error"));
    if (again && again->as_object().contains("error")) {
      EXPECT_EQ(again->at("error").at("code").as_string(), "approval_expired");
    }
    const auto requests = provider.requests();
    // Request 0 is the one that led to the write call, and request 1 carries its outcome. The size
    // is checked first because indexing past the end is undefined.
    if (requests.size() < 2) {
      ADD_FAILURE() << "the run asked the model " << requests.size() << " times";
      return {};
    }
    return requests[1].body;
  }

  // `data` belongs to the base class, which is built first, so its path is ready here. The folder
  // itself is only made by start_writing.
  std::filesystem::path folder = data.path() / "work";
};

TEST_F(ApprovalWire, ApprovedChangeIsMade) {
  const std::string second = answered(true);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(std::filesystem::exists(folder / "note.txt"));
  // The tool's outcome went back to the model with the call.
  EXPECT_NE(second.find(R"("type":"function_call_output")"), std::string::npos) << second;
  EXPECT_EQ(second.find("Approval declined"), std::string::npos) << second;
}

TEST_F(ApprovalWire, DeclinedChangeIsNotMade) {
  const std::string second = answered(false);
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "note.txt"));
  EXPECT_NE(second.find("Approval declined"), std::string::npos) << second;
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

// A client that can continue runs: the one that may ask for `run.resume`.
class ResumeWire : public SteeringWire {
 protected:
  // Leaves out the base's init, which lacks the recovery member; the test calls init() itself
  // before anything else.
  void SetUp() override {}

  void init() {
    auto params = init_params(data.path());
    // The init request differs from the base's by this member alone.
    params["terminal_run_recovery_v1"] = true;
    ASSERT_TRUE(program.send(request("init", "runtime.init", params)));
    auto ready = program.read_reply();
    ASSERT_TRUE(ready && ready->as_object().contains("result")) << (ready ? json::to_string(*ready) : "no reply");
    json::Object models;
    models[kRunModel] = "openai";
    json::Object session{{"endpoint", provider.base_url()}, {"token", std::string(64, 'b')}, {"business_id", 7}};
    session["models"] = std::move(models);
    ASSERT_TRUE(program.send(request("session", "managed.session", session)));
    auto signed_in = program.read_reply();
    ASSERT_TRUE(signed_in && signed_in->as_object().contains("result"));
  }
};

TEST_F(ResumeWire, FailedRunIsContinuedByANewRun) {
  init();
  // The 400 reply ends the run as failed. A title is still asked for afterwards, so its reply is
  // queued behind this one.
  provider.push(FakeReply::text(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
  provider.push(answer("resp_t", R"({\"title\":\"Trip\"})"));
  const std::string run_id = start("Plan the trip");
  ASSERT_FALSE(run_id.empty());
  auto failed = event(run_id, "run.finished");
  ASSERT_TRUE(failed) << program.stderr_text();
  ASSERT_EQ(failed->at("event").at("data").at("status").as_string(), "failed") << json::to_string(*failed);
  const std::string conversation_id = text_of(failed->at("event").at("conversation_id"));
  // The title is asked for after the run; it is in before the continuation asks anything.
  ASSERT_TRUE(read_until([](const json::Value& line) {
    const auto* e = line.as_object().if_contains("event");
    return e != nullptr && e->at("kind").as_string() == "conversation.changed";
  })) << program.stderr_text();

  ASSERT_TRUE(program.send(request("get", "conversation.get", json::Object{{"id", conversation_id}})));
  auto conversation = reply_to("get");
  ASSERT_TRUE(conversation && conversation->as_object().contains("result"));
  const auto& run = conversation->at("result").at("runs").at(0);
  const auto* recovery = run.as_object().if_contains("recovery");
  // A run without a `recovery` object counts as generation 0. The value goes into both resume
  // requests below, plus one for the stale request and unchanged for the one meant to work, so 0
  // gives 1 and 0.
  const std::uint64_t generation =
      recovery != nullptr && recovery->is_object() ? recovery->at("generation").to_number<std::uint64_t>() : 0;

  // A stale generation is refused before anything starts.
  json::Object stale{{"run_id", run_id}, {"request_id", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
                     {"generation", generation + 1}};
  ASSERT_TRUE(program.send(request("stale", "run.resume", stale)));
  auto refused = reply_to("stale");
  ASSERT_TRUE(refused && refused->as_object().contains("error")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("error").at("code").as_string(), "resume_request_stale");

  // The continuation first asks the provider about the interrupted call's receipt: there is none.
  provider.push(FakeReply::text(404, R"({"error":{"message":"not found"}})"));
  // Queued behind the 404: the receipt lookup takes that one and the continuation's model turn
  // takes this. Both are pushed only now, after the title is in, so the title request cannot use
  // them up.
  provider.push(answer("resp_2", "Continuing"));
  json::Object resume{{"run_id", run_id}, {"request_id", "6ba7b811-9dad-41d1-80b4-00c04fd430c8"},
                      {"generation", generation}};
  ASSERT_TRUE(program.send(request("resume", "run.resume", resume)));
  auto resumed = reply_to("resume");
  ASSERT_TRUE(resumed && resumed->as_object().contains("result")) << json::to_string(*resumed);
  const std::string next = text_of(resumed->at("result").at("run_id"));
  // Continuing makes a new run in the same conversation and leaves the failed run's id to the old
  // one, so the wait below is on the new id.
  EXPECT_NE(next, run_id);
  EXPECT_EQ(text_of(resumed->at("result").at("conversation_id")), conversation_id);
  auto finished = event(next, "run.finished");
  ASSERT_TRUE(finished) << program.stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed") << json::to_string(*finished);
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the continuation's model turn: the receipt lookup came before it, and the
  // title was already in.
  EXPECT_NE(requests.back().body.find(agent_core::kResumePrompt), std::string::npos);
}

}  // namespace
}  // namespace kovra::e2e
