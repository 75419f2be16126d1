// Runs whose model uses the tools of the person's MCP servers: the tools wait behind tool search,
// the loaded tool is called on the real server, its progress is shown as the run's activity, and
// a server whose tool list grows, during a run or while the connect lists it, is listed again with
// `mcp.changed` once the next run starts. Also a server dying mid-call, one never answering, the
// filesystem server, and streamable HTTP.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/limit_bounds.hpp"
#include "e2e/mcp_runtime.hpp"
#include "e2e/run_session.hpp"
#include "support/everything_server.hpp"
#include "support/fake_provider.hpp"
#include "support/oauth_peer.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

const std::string kRunModules = KOVRA_MCP_PEERS;
const std::string kRunEverything = kRunModules + "/@modelcontextprotocol/server-everything/dist/index.js";
constexpr std::string_view kRunServerId = "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b";
// A stdio server of ours that misbehaves on request: "die" ends it mid-call, "wait" is never answered.
const std::string kScripted = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/scripted_mcp_server.py";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

FakeReply mcp_calls(const std::string& response_id, std::vector<ModelCall> asked) {
  return FakeReply::events(call_frames(response_id, asked));
}

FakeReply mcp_text(const std::string& response_id, const std::string& text) {
  return FakeReply::events(answer_frames(response_id, {text}));
}

bool mcp_has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class McpRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(KOVRA_NODE).empty() || !std::filesystem::exists(kRunEverything))
      GTEST_SKIP() << "no MCP test server";
    session = std::make_unique<RunSession>(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, program_env()),
                                           data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_EQ(json::to_string(call("account.session", json::Object{{"identity", "person@example.com"}})),
              R"({"connected":true})");
  }

  virtual std::vector<std::string> program_env() const { return {}; }

  // One request's result; the vault lines met on the way are answered from `vault`.
  json::Value call(std::string_view method, json::Value params) {
    const std::string id = "m" + std::to_string(++counter);
    session->program().send(request(id, method, std::move(params)));
    for (;;) {
      auto line = session->read_until([&](const json::Value& l) {
        const auto& object = l.as_object();
        const auto* reply_id = object.if_contains("id");
        return object.contains("secret_request") || (reply_id != nullptr && *reply_id == json::Value(id));
      });
      if (!line) return nullptr;
      const auto& object = line->as_object();
      if (const auto* secret = object.if_contains("secret_request")) {
        answer(secret->as_object());
        continue;
      }
      EXPECT_TRUE(object.contains("result")) << method << ": " << json::to_string(*line);
      return object.contains("result") ? object.at("result") : json::Value(nullptr);
    }
  }

  void answer(const json::Object& secret) {
    session->program().send(
        request("v" + std::to_string(++counter), "mcp.secret.resolve", vault_answer(vault, secret)));
  }

  // Adds and connects a stdio server; answers its tool ids by name.
  std::map<std::string, std::string> connect_server(json::Array args, std::string command = KOVRA_NODE) {
    return connect_transport(
        json::Object{{"transport", "stdio"}, {"command", command}, {"args", std::move(args)}, {"cwd", "/"}});
  }

  // `secrets`, when given, is what the vault holds for the server once it is added.
  std::map<std::string, std::string> connect_transport(json::Object transport, json::Value secrets = nullptr) {
    json::Object config{
        {"id", kRunServerId}, {"name", "Everything"}, {"revision", ""}, {"transport", std::move(transport)}};
    call("mcp.add", json::Object{{"config", std::move(config)}});
    if (!secrets.is_null()) vault[std::string(kRunServerId)] = std::move(secrets);
    auto listing = call("mcp.connect", json::Object{{"connection_id", kRunServerId}});
    std::map<std::string, std::string> ids;
    if (!listing.is_array() || listing.as_array().empty()) return ids;
    for (const auto& tool : listing.at(0).at("tools").as_array()) {
      ids[std::string(tool.at("name").as_string())] = std::string(tool.at("id").as_string());
    }
    return ids;
  }

  // Starts a run and waits for its end; answers its run id.
  std::string run_to_end(const std::string& prompt, std::string_view request_id,
                         std::chrono::milliseconds quiet = std::chrono::seconds(30)) {
    auto params = RunSession::start_params(prompt, std::string(request_id));
    params["settings"].as_object()["supports_tools"] = true;
    // A model with vision is sent the images tools attach, not references to them.
    params["settings"].as_object()["supports_vision"] = true;
    // Tools of ordinary servers may change anything: only the widest mode calls them unasked.
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session->start(params);
    EXPECT_TRUE(started);
    if (!started) return {};
    std::string run_id(started->at("run_id").as_string());
    // The app answers the vault while a run is at work too: a connection may refresh its token.
    auto finished = session->read_until([&](const json::Value& line) {
      const auto& object = line.as_object();
      if (const auto* secret = object.if_contains("secret_request")) {
        answer(secret->as_object());
        return false;
      }
      const auto* event = object.if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(run_id) && event->at("kind") == "run.finished";
    }, quiet);
    EXPECT_TRUE(finished) << session->program().stderr_text();
    if (finished) {
      EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));
    }
    return run_id;
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : provider.requests()) out.push_back(request.body);
    return out;
  }

  std::optional<json::Value> call_once(const std::string& tool_id, json::Object arguments,
                                      std::chrono::milliseconds quiet = std::chrono::seconds(30));
  void expect_listed_again_by_a_run(const std::string& granted, std::string_view request_id, std::string_view added);

  FakeProvider provider;
  TempDir data;
  std::unique_ptr<RunSession> session;
  std::map<std::string, json::Value> vault;
  int counter = 0;
};

TEST_F(McpRuns, TheModelFindsLoadsAndCallsAServerToolAndSeesItsProgress) {
  auto ids = connect_server(json::Array{kRunEverything.c_str(), "stdio"});
  ASSERT_TRUE(ids.count("echo") && ids.count("trigger-long-running-operation"));
  const std::string echo = ids["echo"];
  const std::string slow = ids["trigger-long-running-operation"];

  // The app's choice of servers gives their tool ids; a server it does not name gives none.
  auto chosen = call("mcp.choose", json::Object{{"connection_ids", json::Array{kRunServerId}}});
  EXPECT_EQ(chosen.at("tool_ids").as_array().size(), ids.size()) << json::to_string(chosen);
  EXPECT_EQ(chosen.at("connections").at(0).at("id"), json::Value(kRunServerId));
  chosen = call("mcp.choose", json::Object{{"connection_ids", json::Array{"0b4c7a9e-3f1d-4c2b-8e5a-6d7f8a9b0c1d"}}});
  EXPECT_TRUE(chosen.at("tool_ids").as_array().empty()) << json::to_string(chosen);

  provider.push(mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", "echo"}}}}));
  provider.push(mcp_calls("resp_2", {{"call_2", echo, json::Object{{"message", "hello"}}}}));
  provider.push(mcp_calls("resp_3", {{"call_3", "tool_search", json::Object{{"query", "long running operation"}}}}));
  provider.push(mcp_calls("resp_4", {{"call_4", slow, json::Object{{"duration", 1}, {"steps", 2}}}}));
  provider.push(mcp_text("resp_5", "Done."));
  provider.push(mcp_text("resp_t", R"({\"title\":\"Echo\"})"));
  const std::string run_id = run_to_end("Echo hello", kFirstRequest);

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 5u);
  // The server's tools wait behind tool search; the search loads echo, which is then called.
  const auto first = declared_tools(sent[0]);
  EXPECT_TRUE(mcp_has(first, "tool_search"));
  EXPECT_FALSE(mcp_has(first, echo));
  EXPECT_TRUE(mcp_has(declared_tools(sent[1]), echo)) << sent[1];
  const auto echoed = call_output(sent[2], "call_2");
  ASSERT_TRUE(echoed) << sent[2];
  EXPECT_EQ(echoed->at("outcome"), json::Value("succeeded")) << json::to_string(*echoed);
  EXPECT_NE(json::to_string(*echoed).find("Echo: hello"), std::string::npos) << json::to_string(*echoed);
  const auto slow_out = call_output(sent[4], "call_4");
  ASSERT_TRUE(slow_out) << sent[4];
  EXPECT_EQ(slow_out->at("outcome"), json::Value("succeeded")) << json::to_string(*slow_out);

  // Each progress notification of the slow call became an activity of the run.
  std::vector<std::string> details;
  for (const auto& event : session->events_seen()) {
    if (event.at("kind") != json::Value("snapshot.changed") || event.at("run_id") != json::Value(run_id)) continue;
    const auto& activity = event.at("data").at("activity").as_object();
    if (const auto* detail = activity.if_contains("detail"); detail != nullptr && detail->is_string()) {
      details.emplace_back(detail->as_string());
    }
  }
  EXPECT_TRUE(mcp_has(details, "1 / 2") && mcp_has(details, "2 / 2")) << ::testing::PrintToString(details);

  // Both calls were journaled with their action before they were sent, and receipted after.
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT a.status, json_extract(a.action,'$.driver'), json_extract(a.action,"
                                     "'$.kind') FROM actions a JOIN tool_invocations i ON i.id=a.id WHERE "
                                     "i.run_id='" + run_id + "' ORDER BY a.rowid"),
            (std::vector<std::string>{"executed|mcp|call", "executed|mcp|call"}));
}

// A grant changed in the middle of a run keeps the connected servers' tools for a run started
// here, though the app's new grant names none: the server's tool is still called, not refused.
TEST_F(McpRuns, AGrantChangedMidRunKeepsTheConnectedServersTools) {
  auto ids = connect_server(json::Array{kRunEverything.c_str(), "stdio"});
  ASSERT_TRUE(ids.count("echo"));
  const std::string echo = ids["echo"];
  std::atomic<bool> waiting{false};
  std::atomic<bool> granted{false};
  provider.push([&](const kovra::testing::RecordedRequest&) {
    waiting = true;
    for (int i = 0; i < 600 && !granted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", "echo"}}}});
  });
  provider.push(mcp_calls("resp_2", {{"call_2", echo, json::Object{{"message", "hello"}}}}));
  provider.push(mcp_text("resp_3", "Done."));
  provider.push(mcp_text("resp_t", R"({\"title\":\"Echo\"})"));
  auto params = RunSession::start_params("Echo hello", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  for (int i = 0; i < 600 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(waiting);
  auto permissions = params.at("permissions").as_object();
  permissions["revision"] = 2;
  const auto queued = call("run.grant", json::Object{{"run_id", run_id}, {"expected_revision", 1},
                                                     {"permissions", permissions}});
  granted = true;
  EXPECT_EQ(json::to_string(queued), R"({"queued":true})");
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();
  const auto sent = bodies();
  ASSERT_GE(sent.size(), 3u);
  const auto echoed = call_output(sent[2], "call_2");
  ASSERT_TRUE(echoed) << sent[2];
  EXPECT_EQ(echoed->at("outcome"), json::Value("succeeded")) << json::to_string(*echoed);
}

// One call of the named tool of the connected server, found through tool search; answers the
// call's output as the model saw it.
std::optional<json::Value> McpRuns::call_once(const std::string& tool_id, json::Object arguments,
                                               std::chrono::milliseconds quiet) {
  provider.push(mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", tool_id}}}}));
  provider.push(mcp_calls("resp_2", {{"call_2", tool_id, std::move(arguments)}}));
  provider.push(mcp_text("resp_3", "Done."));
  provider.push(mcp_text("resp_t", R"({\"title\":\"Call\"})"));
  run_to_end("Call the tool", kFirstRequest, quiet);
  const auto sent = bodies();
  if (sent.size() < 3) return std::nullopt;
  return call_output(sent[2], "call_2");
}

TEST_F(McpRuns, AServerThatDiesMidCallFailsTheCallAndLeavesNothingRunning) {
  TempDir scratch;
  const auto log = scratch.path() / "server.log";
  auto ids = connect_server(json::Array{kScripted.c_str(), log.c_str()}, "/usr/bin/python3");
  ASSERT_TRUE(ids.count("die")) << ::testing::PrintToString(ids);
  const int pid = std::atoi(read_text(scratch.path() / "server.log.pid").c_str());
  ASSERT_GT(pid, 0);

  auto out = call_once(ids["die"], json::Object{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("outcome"), json::Value("uncertain")) << json::to_string(*out);
  EXPECT_NE(json::to_string(*out).find("mcp_transport_outcome_unknown"), std::string::npos) << json::to_string(*out);
  // The server was reaped: not even a zombie is left.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// The runtime is killed while a call waits on its server: the next start settles the call from the
// journal alone (it may have acted, so uncertain, pointing at its action), and the conversation's
// next run is told of it before anything else happens.
TEST_F(McpRuns, AKillWhileACallWaitsOnItsServerIsSettledAtTheNextStart) {
  TempDir scratch;
  const auto log = scratch.path() / "server.log";
  auto ids = connect_server(json::Array{kScripted.c_str(), log.c_str()}, "/usr/bin/python3");
  ASSERT_TRUE(ids.count("wait")) << ::testing::PrintToString(ids);
  provider.push(mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", ids["wait"]}}}}));
  provider.push(mcp_calls("resp_2", {{"call_2", ids["wait"], json::Object{}}}));
  const auto params_for = [](std::string prompt, std::string_view request_id) {
    auto params = RunSession::start_params(prompt, std::string(request_id));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    return params;
  };
  auto started = session->start(params_for("Call the tool", kFirstRequest));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  for (int i = 0; i < 300 && read_text(log).find(R"("method":"tools/call")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(read_text(log).find(R"("method":"tools/call")"), std::string::npos) << read_text(log);
  session->program().kill();
  session.reset();

  session = std::make_unique<RunSession>(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, program_env()),
                                         data.path(), provider);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  // The app signs the new runtime in to the account the conversation's runs were made for.
  ASSERT_EQ(json::to_string(call("account.session", json::Object{{"identity", "person@example.com"}})),
            R"({"connected":true})");
  auto stored = session->replay();
  ASSERT_TRUE(stored) << session->program().stderr_text();
  std::optional<json::Value> settled;
  for (const auto& event : *stored) {
    if (event.at("kind") == json::Value("tool.finished") && event.at("run_id") == json::Value(run_id)) {
      settled = event.at("data");
    }
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->at("outcome"), json::Value("uncertain")) << json::to_string(*settled);
  const std::string invocation_id(settled->at("invocation_id").as_string());

  const std::size_t asked_before = provider.requests().size();
  provider.push(mcp_text("resp_next", "I will check the call first."));
  auto params = params_for("Go on", kSecondRequest);
  params["conversation_id"] = started->at("conversation_id");
  auto next = session->start(params);
  ASSERT_TRUE(next) << session->program().stderr_text();
  ASSERT_TRUE(session->event_of(std::string(next->at("run_id").as_string()), "run.finished"))
      << session->program().stderr_text();
  const auto sent = bodies();
  ASSERT_GT(sent.size(), asked_before);
  EXPECT_NE(sent[asked_before].find(invocation_id), std::string::npos) << sent[asked_before];
  EXPECT_NE(sent[asked_before].find("uncertain"), std::string::npos) << sent[asked_before];
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT i.state, json_extract(i.result,'$.data.code'), json_extract(i.result,"
                                     "'$.data.action_ref')=i.id, a.status, json_extract(a.action,'$.driver') FROM "
                                     "tool_invocations i JOIN actions a ON a.id=i.id WHERE i.run_id='" + run_id + "'"),
            std::vector<std::string>{"finalized|outcome_unknown|1|uncertain|mcp"});
}

// The call's wait for an answer shortened from its 80 seconds, so the time-out is seen in seconds.
class McpRunsWithShortCalls : public McpRuns {
 protected:
  static constexpr auto kCallLimit = std::chrono::seconds(3);
  std::vector<std::string> program_env() const override {
    return {"KOVRA_MCP_TEST_LIMITS=call_ms=" + std::to_string(std::chrono::milliseconds(kCallLimit).count())};
  }
};

TEST_F(McpRunsWithShortCalls, AServerThatNeverAnswersTimesOutAndIsToldTheCallIsCancelled) {
  TempDir scratch;
  const auto log = scratch.path() / "server.log";
  auto ids = connect_server(json::Array{kScripted.c_str(), log.c_str()}, "/usr/bin/python3");
  ASSERT_TRUE(ids.count("wait")) << ::testing::PrintToString(ids);

  auto out = call_once(ids["wait"], json::Object{}, std::chrono::seconds(40));
  ASSERT_TRUE(out);
  // The call's wait, from the request the model answered with the call to the one that carries its
  // output: the run's other rounds are not the limit's.
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_TRUE(ended_by_limit(requests[2].received - requests[1].received, kCallLimit));
  EXPECT_NE(json::to_string(*out).find("mcp_request_timeout"), std::string::npos) << json::to_string(*out);
  const std::string seen = read_text(log);
  EXPECT_NE(seen.find(R"("method":"notifications/cancelled")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("reason":"request timeout")"), std::string::npos) << seen;
}

TEST_F(McpRuns, TheFilesystemServerReadsAFileForTheModel) {
  const std::string filesystem = kRunModules + "/@modelcontextprotocol/server-filesystem/dist/index.js";
  if (!std::filesystem::exists(filesystem)) GTEST_SKIP() << "no filesystem server";
  TempDir shared;
  const auto canonical = std::filesystem::canonical(shared.path());
  {
    std::ofstream note(canonical / "note.txt");
    note << "The meeting moved to Thursday.";
  }
  auto ids = connect_server(json::Array{filesystem.c_str(), canonical.c_str()});
  ASSERT_TRUE(ids.count("read_text_file")) << ::testing::PrintToString(ids);
  auto out = call_once(ids["read_text_file"], json::Object{{"path", (canonical / "note.txt").string()}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("outcome"), json::Value("succeeded")) << json::to_string(*out);
  EXPECT_NE(json::to_string(*out).find("The meeting moved to Thursday."), std::string::npos) << json::to_string(*out);
}

TEST_F(McpRuns, TheReferenceServerOverStreamableHttpAnswersACall) {
  testing::EverythingServer server(KOVRA_NODE, kRunEverything);
  ASSERT_TRUE(server.listening()) << "the server did not start";
  auto ids = connect_transport(json::Object{{"transport", "streamable_http"}, {"endpoint", server.endpoint()}});
  ASSERT_TRUE(ids.count("echo")) << ::testing::PrintToString(ids);
  auto out = call_once(ids["echo"], json::Object{{"message", "over http"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("outcome"), json::Value("succeeded")) << json::to_string(*out);
  EXPECT_NE(json::to_string(*out).find("Echo: over http"), std::string::npos) << json::to_string(*out);
}

// A connection outlives its first access token: the call after the token has expired gets a
// refreshed one, not the server's refusal.
TEST_F(McpRuns, AnAccessTokenThatExpiresDuringAConnectionIsRefreshedForTheNextCall) {
  testing::OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  // Three seconds before the client counts the token as about to expire.
  testing::http_get(peer.port(), "/control/set?expires_in=33");
  auto issued = json::parse(testing::http_get(peer.port(), "/control/issue?client_id=client-1").body);
  ASSERT_TRUE(issued && issued->is_object());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  json::Object record{{"client_id", "client-1"},
                      {"token_response", *issued},
                      {"granted_scopes", json::Array{"mcp"}},
                      {"token_received_at", now},
                      {"issuer", peer.base()}};
  auto ids = connect_transport(json::Object{{"transport", "streamable_http"}, {"endpoint", peer.base() + "/mcp"}},
                               json::Object{{"auth_method", "oauth"}, {"oauth", std::move(record)}});
  ASSERT_TRUE(ids.count("whoami")) << ::testing::PrintToString(ids);

  // The token's time runs out; the server refuses it from now on.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  testing::http_get(peer.port(), "/control/expire");
  auto out = call_once(ids["whoami"], json::Object{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("outcome"), json::Value("succeeded")) << json::to_string(*out);
  EXPECT_NE(json::to_string(*out).find("signed in"), std::string::npos) << json::to_string(*out);
  auto state = json::parse(testing::http_get(peer.port(), "/control/state").body);
  ASSERT_TRUE(state);
  EXPECT_GE(state->at("grants").at("refresh_token").to_number<int>(), 1);
  // The refreshed token reached the vault.
  EXPECT_NE(vault[std::string(kRunServerId)].at("oauth").at("token_response").at("access_token"),
            issued->at("access_token"));
}

// Starts a run granted `granted`, a tool of the changed server: its capability assembly lists the
// server again and says so, and the listing then shows the server connected with `added`.
void McpRuns::expect_listed_again_by_a_run(const std::string& granted, std::string_view request_id,
                                           std::string_view added) {
  provider.push(mcp_text("resp_again", "Nothing to do."));
  provider.push(mcp_text("resp_t_again", R"({\"title\":\"Again\"})"));
  auto params = RunSession::start_params("Again", std::string(request_id));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "full_access";
  // The app names the server's tools, as `mcp.choose` gave them; a changed server is not granted
  // by itself.
  params["permissions"].as_object()["mcp_tools"] = json::Array{granted.c_str()};
  ASSERT_TRUE(session->start(params));
  auto changed = session->read_until([](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind") == json::Value("mcp.changed");
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_string(changed->at("event").at("data")), R"({"catalog_changed":true})");
  const auto listed = call("mcp.list", json::Object{});
  EXPECT_EQ(listed.at(0).at("status"), json::Value("connected"));
  bool found = false;
  for (const auto& tool : listed.at(0).at("tools").as_array()) found = found || tool.at("name") == json::Value(added);
  EXPECT_TRUE(found) << json::to_string(listed);
}

TEST_F(McpRuns, AGrowingToolListIsListedAgainWhenTheNextRunStarts) {
  const std::string script = std::string(KOVRA_TEST_DATA_DIR) + "/growing_server.mjs";
  auto ids = connect_server(json::Array{script.c_str(), kRunModules.c_str()});
  ASSERT_TRUE(ids.count("grow")) << ::testing::PrintToString(ids);
  EXPECT_FALSE(ids.count("fresh"));

  provider.push(mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", "grow"}}}}));
  provider.push(mcp_calls("resp_2", {{"call_2", ids["grow"], json::Object{}}}));
  provider.push(mcp_text("resp_3", "Grown."));
  provider.push(mcp_text("resp_t", R"({\"title\":\"Grow\"})"));
  run_to_end("Grow", kFirstRequest);
  // The announced change shows in the listing until the server is listed again.
  const auto listed = call("mcp.list", json::Object{});
  EXPECT_EQ(listed.at(0).at("status"), json::Value("catalog_changed"));

  expect_listed_again_by_a_run(ids["grow"], kSecondRequest, "fresh");
}

// A change announced while the server answers the connect's own listing may be missing from that
// listing: the server is listed as changed until the next run lists it again and says so.
TEST_F(McpRuns, AChangeAnnouncedDuringTheConnectsListingIsListedAgainWhenTheNextRunStarts) {
  const std::string script = std::string(KOVRA_TEST_DATA_DIR) + "/late_tool_server.mjs";
  auto ids = connect_server(json::Array{script.c_str(), kRunModules.c_str()});
  ASSERT_TRUE(ids.count("early")) << ::testing::PrintToString(ids);
  EXPECT_FALSE(ids.count("late"));
  const auto listed = call("mcp.list", json::Object{});
  EXPECT_EQ(listed.at(0).at("status"), json::Value("catalog_changed")) << json::to_string(listed);

  expect_listed_again_by_a_run(ids["early"], kFirstRequest, "late");
}

// A server's image reaches the model as an attachment of the call, and its bytes leave the
// recorded result.
TEST_F(McpRuns, AServerImageReachesTheModelAsAnAttachment) {
  auto ids = connect_server(json::Array{kRunEverything.c_str(), "stdio"});
  ASSERT_TRUE(ids.count("get-tiny-image"));
  const std::string tiny = ids["get-tiny-image"];

  provider.push(mcp_calls("resp_1", {{"call_1", "tool_search", json::Object{{"query", "tiny image"}}}}));
  provider.push(mcp_calls("resp_2", {{"call_2", tiny, json::Object()}}));
  provider.push(mcp_text("resp_3", "A small image."));
  provider.push(mcp_text("resp_t", R"({\"title\":\"Image\"})"));
  run_to_end("Show the tiny image", kFirstRequest);

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 3u);
  const auto output = call_output(sent[2], "call_2");
  ASSERT_TRUE(output) << sent[2];
  const std::string recorded = json::to_string(*output);
  EXPECT_NE(recorded.find(R"({"type":"image","mimeType":"image/png","attached":1})"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("iVBORw0KGgo"), std::string::npos) << recorded;
  EXPECT_NE(sent[2].find("\"input_image\""), std::string::npos);
  EXPECT_NE(sent[2].find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
}

}  // namespace
}  // namespace kovra::e2e
