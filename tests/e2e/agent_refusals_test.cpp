// Spawns a real run's model asks for and the runtime refuses: the child limit, the depth limit, a
// name already taken, a write scope a running sibling holds; and a fork of nothing. Each refusal
// reaches the model as "code: reason" and leaves no child: no link, no run, no event.

#include <gtest/gtest.h>

#include <set>

#include "e2e/run_session.hpp"

namespace kovra::e2e::agent_refusals {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kFirst = "Refusals round one";
constexpr std::string_view kSecond = "Refusals round two";

FakeReply spawn_call(const std::string& call_id, std::string_view name, std::string_view task, std::string_view kind) {
  const json::Value args = json::Object{{"name", name}, {"task", task}, {"kind", kind}};
  return FakeReply::events(call_frames("resp_" + call_id, {{call_id, "agent_spawn", args}}));
}

FakeReply held(const std::string& id, const std::string& text) {
  auto reply = FakeReply::events(answer_frames(id, {text}));
  reply.body.back().held = true;
  return reply;
}

// The first parent starts two children (a conversation and a helper) under a limit of two, then
// asks for a third and for "a" again; the helper asks for a child of its own. The second parent,
// which writes in a workspace, starts one child and asks for a second writing the same place.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return FakeReply::events(answer_frames("resp_title", {"Refusals"}));
  if (has(body, kFirst)) {
    if (!call_output(body, "call_a")) return spawn_call("call_a", "a", "HOLD-A wait here", "conversation");
    if (!call_output(body, "call_b")) return spawn_call("call_b", "b", "DEEP-B start one more", "helper");
    if (!call_output(body, "call_a2")) return spawn_call("call_a2", "a", "HOLD-A again", "conversation");
    if (!call_output(body, "call_c")) return spawn_call("call_c", "c", "HOLD-C one too many", "conversation");
    return FakeReply::events(answer_frames("resp_one", {"Round one done."}));
  }
  if (has(body, kSecond)) {
    if (!call_output(body, "call_x")) return spawn_call("call_x", "x", "HOLD-X write the notes", "conversation");
    if (!call_output(body, "call_y")) return spawn_call("call_y", "y", "HOLD-Y write them too", "conversation");
    return FakeReply::events(answer_frames("resp_two", {"Round two done."}));
  }
  if (has(body, "DEEP-B") && !call_output(body, "call_deep")) {
    return spawn_call("call_deep", "deep", "HOLD-D below a helper", "helper");
  }
  return held("resp_child", "Child done.");
}

// The output the model got for the call, as the text it reads.
std::string output_of(const FakeProvider& provider, std::string_view call_id) {
  for (const auto& sent : provider.requests()) {
    if (auto output = call_output(sent.body, call_id)) return json::to_string(*output);
  }
  return "<no output>";
}

TEST(AgentRefusals, ARefusedSpawnReachesTheModelAndLeavesNoChild) {
  FakeProvider provider;
  TempDir data;
  const auto folder = data.path() / "work";
  std::filesystem::create_directories(folder);
  {
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    first.program().close_input();
    ASSERT_TRUE(first.program().wait_exit());
  }
  ASSERT_TRUE(
      change_stored(data.path(), "INSERT OR REPLACE INTO metadata(key,value) VALUES('agents.max_children','2')"));
  for (int i = 0; i < 30; ++i) provider.push(scripted);
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();

  std::vector<std::string> parents;
  for (auto [prompt, request, workspace] : {std::tuple{kFirst, kFirstRequest, false},
                                            std::tuple{kSecond, kSecondRequest, true}}) {
    auto params = RunSession::start_params(std::string(prompt), std::string(request));
    params["settings"].as_object()["supports_tools"] = true;
    if (workspace) params["permissions"].as_object()["workspace"] = folder.string();
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(std::string(started->at("run_id").as_string()), "run.finished"))
        << session.program().stderr_text();
    parents.emplace_back(started->at("conversation_id").as_string());
  }
  // The helper's own spawn was answered once its run took its next turn.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output_of(provider, "call_deep") == "<no output>" && std::chrono::steady_clock::now() < patience) {
    session.read_until([](const json::Value&) { return true; }, std::chrono::milliseconds(100));
  }

  struct Case {
    const char* call;
    const char* code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"call_c", "agent_limit_children", "2 agents are running; wait for a report before starting another."},
      {"call_deep", "agent_depth_exceeded", "An agent at this depth cannot start agents of its own."},
      {"call_a2", "agent_name_taken", "An agent named a exists in this conversation."},
      {"call_y", "agent_write_scope_conflict",
       "It would write " + folder.string() + ", where the running agent x writes " + folder.string() +
           "; give them separate places or wait for its report."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const json::Value output = parse(output_of(provider, c.call));
    EXPECT_EQ(output.at("outcome"), json::Value("rejected")) << output;
    EXPECT_EQ(output.at("data").at("code"), json::Value(c.code)) << output;
    EXPECT_EQ(output.at("data").at("reason"), json::Value(c.reason)) << output;
  }

  // A fork needs a conversation to copy.
  const json::Object unknown{{"id", "5d2c9a1e-0b7f-4c3a-9e61-2f4d8b7a6c10"}};
  ASSERT_TRUE(session.program().send(request("fork", "conversation.fork", unknown)));
  auto fork = session.reply_to("fork");
  ASSERT_TRUE(fork && fork->as_object().contains("error")) << (fork ? json::to_string(*fork) : "no reply");
  EXPECT_EQ(fork->at("error").at("message"),
            json::Value("fork_source_unknown: There is nothing to copy from that conversation."));

  // Only the three children that were made started: their links, their first runs, their events.
  provider.release();
  session.read_until([](const json::Value&) { return false; }, std::chrono::seconds(2));
  std::set<std::string> spawned;
  std::set<std::string> started_in;
  for (const auto& event : session.events_seen()) {
    if (event.at("kind") == json::Value("agent.spawned")) {
      spawned.insert(std::string(event.at("data").at("name").as_string()));
    }
    if (event.at("kind") == json::Value("run.started")) {
      started_in.insert(std::string(event.at("conversation_id").as_string()));
    }
  }
  EXPECT_EQ(spawned, (std::set<std::string>{"a", "b", "x"}));
  session.program().close_input();
  ASSERT_TRUE(session.program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT name FROM agent_links ORDER BY rowid"),
            (std::vector<std::string>{"a", "b", "x"}));
  const auto conversations = stored_rows(data.path(), "SELECT id FROM conversations ORDER BY id");
  EXPECT_EQ(conversations.size(), 5u);
  for (const auto& id : started_in) {
    EXPECT_NE(std::find(conversations.begin(), conversations.end(), id), conversations.end()) << id;
  }
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(DISTINCT conversation_id) FROM runs"),
            std::vector<std::string>{"5"});
}

}  // namespace
}  // namespace kovra::e2e::agent_refusals
