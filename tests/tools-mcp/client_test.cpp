// The client against real stdio servers: the reference server of the protocol's authors for the
// main paths, and a scripted server for a call that dies or is never answered.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_mcp/connection.hpp"
#include "support/everything_server.hpp"

namespace kovra::tools_mcp {
namespace {

using namespace std::chrono_literals;

// Connects to real server processes over stdio and HTTP and checks what a tool call reports on
// success, refusal, timeout, cancellation and server death. Each test goes through the catalog as
// a host would: connect_to opens an attempt, connects and finishes it, target_of resolves a tool
// by name, and call_tool runs on the runtime. A request refused before sending comes back as an
// error, while trouble with the connection comes back as a result with a status and a code. Tests
// of the reference server are skipped when this path does not exist.
const std::string kEverything =
    std::string(KOVRA_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";

// The HTTP tests use this only for a valid id and name, and replace the transport afterwards.
ConnectionConfig server(std::string command, std::vector<std::string> args) {
  ConnectionConfig config;
  config.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  config.name = "Server";
  config.transport.value = TransportConfig::Stdio{std::move(command), std::move(args), "/", {}};
  return config;
}

// Keeps the catalog and the binding it was given side by side, so a test can watch the session
// even after the catalog has dropped it.
struct Connected {
  Catalog catalog;
  std::shared_ptr<ServerBinding> binding;
};

// Returns null after recording a failure, so callers must assert the result before using it.
std::unique_ptr<Connected> connect_to(async::Runtime& runtime, std::shared_ptr<const async::Clock> clock,
                                      ConnectionConfig config) {
  auto out = std::make_unique<Connected>();
  out->catalog.set_identity("me");
  auto attempt = out->catalog.begin_connect(std::move(config));
  // The message is streamed only when the check fails, so error() is not touched on success.
  EXPECT_TRUE(attempt) << attempt.error().message;
  if (!attempt) return nullptr;
  auto connected = runtime.block_on(connect(std::move(*attempt), ResolvedSecrets{}, {}, clock));
  EXPECT_TRUE(connected) << connected.error().message;
  if (!connected) return nullptr;
  // The binding is copied out first, because the next line moves the connected server into the
  // catalog.
  out->binding = connected->binding;
  EXPECT_TRUE(out->catalog.finish_connect(std::move(*connected)));
  return out;
}

// Finds the tool in the binding but resolves it through the catalog, so the binding must still be
// current there. An unknown name records a failure and gives an empty target.
Target target_of(Connected& connected, std::string_view name) {
  for (const auto& tool : connected.binding->tools) {
    if (tool.name == name) return *connected.catalog.target(public_copy(tool));
  }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

// A file that does not exist yet reads as empty text, which lets the polling loop below start
// before the server has logged anything.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(McpClient, CallsTheReferenceServer) {
  if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "no MCP test server";
  // Declared before the connection and therefore destroyed after it, so the executor outlives the
  // session that runs on it.
  async::Runtime runtime;
  auto clock = async::steady_clock(runtime.executor());
  auto connected = connect_to(runtime, clock, server("node", {kEverything, "stdio"}));
  ASSERT_TRUE(connected);
  EXPECT_GT(connected->binding->tools.size(), 5u);
  for (const auto& tool : connected->binding->tools) EXPECT_EQ(tool.effect, agent_types::Effect::unknown);
  // Its announcement on taking up the session came before the listing was asked for.
  EXPECT_FALSE(connected->binding->events.tools_changed());

  auto echo = runtime.block_on(call_tool(target_of(*connected, "echo"), json::Object{{"message", "hi"}}, {}, {}, {}));
  ASSERT_TRUE(echo);
  EXPECT_EQ(json::to_string(*echo),
            R"({"status":"completed","isError":false,"executed":true,"code":null,"data":{"content":[{"type":"text",)"
            R"("text":"Echo: hi"}]}})");

  // A number where the tool wants text is refused with an error, not with a result carrying a
  // status.
  auto refused = runtime.block_on(call_tool(target_of(*connected, "echo"), json::Object{{"message", 5}}, {}, {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "mcp_arguments_invalid");
  // The progress token is the client's own to set, so a caller that supplies one in the metadata
  // is refused.
  auto reserved = runtime.block_on(call_tool(target_of(*connected, "echo"), json::Object{{"message", "x"}},
                                             json::Object{{"progressToken", 1}}, {}, {}));
  EXPECT_EQ(reserved.error().code, "mcp_meta_reserved");

  async::Queue<json::Value> queue;
  auto sender = std::make_shared<ProgressSender>(queue, 16);
  // One second in two steps should give two progress notifications. The queue is closed by the
  // time the call returns, but its entries can still be read.
  auto slow = runtime.block_on(call_tool(target_of(*connected, "trigger-long-running-operation"),
                                         json::Object{{"duration", 1}, {"steps", 2}}, {}, {}, sender));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->at("status"), "completed");
  EXPECT_TRUE(queue.is_closed());
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.try_pop()->at("progress"), 1);
  // A registration left pending would go on collecting early notifications, so a finished call
  // must bring the count back to zero.
  EXPECT_EQ(connected->binding->events.progress_snapshot().pending_registrations, 0u);
}

TEST(McpClient, CallsTheReferenceServerOverStreamableHttp) {
  if (!std::filesystem::exists(kEverything)) GTEST_SKIP() << "no MCP test server";
  // Declared first, so the HTTP server is still running while the connection and the runtime are
  // torn down.
  testing::EverythingServer http("node", kEverything);
  ASSERT_TRUE(http.listening());
  async::Runtime runtime;
  auto config = server("node", {});
  config.transport.value = TransportConfig::StreamableHttp{http.endpoint()};
  auto connected = connect_to(runtime, async::steady_clock(runtime.executor()), config);
  ASSERT_TRUE(connected);
  // For an HTTP server the origin of a tool is the endpoint it was listed from.
  EXPECT_EQ(connected->binding->tools.front().origin, http.endpoint());
  auto echo = runtime.block_on(call_tool(target_of(*connected, "echo"), json::Object{{"message", "web"}}, {}, {}, {}));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->at("data").at("content").at(0).at("text"), "Echo: web");
  async::Queue<json::Value> queue;
  auto slow = runtime.block_on(call_tool(target_of(*connected, "trigger-long-running-operation"),
                                         json::Object{{"duration", 1}, {"steps", 2}}, {}, {},
                                         std::make_shared<ProgressSender>(queue, 16)));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->at("status"), "completed");
  EXPECT_EQ(queue.size(), 2u);
}

TEST(McpClient, EndpointsAtForbiddenAddressesAreRefused) {
  async::Runtime runtime;
  auto clock = async::steady_clock(runtime.executor());
  // Two link-local addresses and the unspecified one. The catalog accepts the configurations, so
  // the refusal comes from connect, which reports only the general failure code.
  for (std::string endpoint : {"https://169.254.169.254/mcp", "https://[fe80::1]/mcp", "https://0.0.0.0/mcp"}) {
    Catalog catalog;
    catalog.set_identity("me");
    auto config = server("node", {});
    config.transport.value = TransportConfig::StreamableHttp{endpoint};
    auto attempt = catalog.begin_connect(config);
    ASSERT_TRUE(attempt) << endpoint;
    auto connected = runtime.block_on(connect(std::move(*attempt), ResolvedSecrets{}, {}, clock));
    ASSERT_FALSE(connected) << endpoint;
    EXPECT_EQ(connected.error().message, "mcp_connection_failed") << endpoint;
  }
}

class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a log.
    log_ = std::filesystem::temp_directory_path() / ("mcp_scripted_" + std::to_string(::getpid()) + ".log");
    // Process ids are reused, so a log left by an earlier run could otherwise satisfy a search.
    std::filesystem::remove(log_);
  }
  void TearDown() override { std::filesystem::remove(log_); }
  ConnectionConfig config() const {
    return server("python3", {std::string(KOVRA_SOURCE_DIR) + "/tests/peers/scripted_mcp_server.py", log_.string()});
  }
  std::filesystem::path log_;
};

// The call the server died in may have run; one made afterwards was never sent and says so. The
// session tells its owner it ended, and the catalog drops the binding only once its session ended.
TEST_F(ScriptedServer, AServerThatDiesMidCallLeavesTheOutcomeUnknownAndLaterCallsUnsent) {
  async::Runtime runtime;
  auto connected = connect_to(runtime, async::steady_clock(runtime.executor()), config());
  ASSERT_TRUE(connected);
  // The callback holds its own reference to the counter, which therefore lives as long as the
  // session may call it. It is atomic because the callback can run on another thread.
  auto ended = std::make_shared<std::atomic<int>>(0);
  connected->binding->session->when_ended([ended] { ++*ended; });
  const auto id = connected->binding->config.id;
  // Refused while the session is alive; the same call succeeds further down, once the session has
  // ended.
  EXPECT_FALSE(connected->catalog.drop_ended(id));
  // Resolved while the server is alive, so the later call fails on the closed session and not in
  // the lookup.
  auto after_death = target_of(*connected, "die");

  auto died = runtime.block_on(call_tool(target_of(*connected, "die"), json::Object{}, {}, {}, {}));
  ASSERT_TRUE(died);
  // The result has no "executed" member, because nobody can tell whether the server ran the call.
  // The call made afterwards says "executed":false, so a caller knows that one can be repeated.
  EXPECT_EQ(json::to_string(*died), R"({"status":"uncertain","isError":true,"code":"mcp_transport_outcome_unknown"})");
  EXPECT_TRUE(connected->binding->session->closed());
  EXPECT_EQ(ended->load(), 1);
  auto unsent = runtime.block_on(call_tool(std::move(after_death), json::Object{}, {}, {}, {}));
  ASSERT_TRUE(unsent);
  EXPECT_EQ(json::to_string(*unsent),
            R"({"status":"failed","isError":true,"executed":false,"code":"mcp_connection_closed"})");

  const auto generation = connected->catalog.generation();
  EXPECT_TRUE(connected->catalog.drop_ended(id));
  EXPECT_EQ(json::to_string(connected->catalog.list()), "[]");
  // Dropping the binding is a visible change and moves the generation by exactly one. A second
  // drop finds nothing and returns false.
  EXPECT_EQ(connected->catalog.generation(), generation + 1);
  EXPECT_FALSE(connected->catalog.drop_ended(id));
  // A watcher that comes late is told at once, and the end is told only once.
  connected->binding->session->when_ended([ended] { ++*ended; });
  EXPECT_EQ(ended->load(), 2);
  // Cancelling an ended session must not tell either watcher again, so the count stays at 2: one
  // for each watcher.
  connected->binding->session->cancel();
  EXPECT_EQ(ended->load(), 2);
}

// A request the server never read was never executed, however large: the server answers "leave",
// then reads nothing more and ends, while a request larger than its input pipe's room waits for
// room there; the end finds that the server took none of it.
TEST_F(ScriptedServer, ARequestAnEndedServerNeverReadWasNotExecutedWhateverItsSize) {
  async::Runtime runtime;
  auto connected = connect_to(runtime, async::steady_clock(runtime.executor()), config());
  ASSERT_TRUE(connected);
  // Both targets are resolved before the first call, since the server stops reading once it has
  // answered that one.
  auto leave = target_of(*connected, "leave");
  auto unread = target_of(*connected, "wait");
  auto left = runtime.block_on(call_tool(std::move(leave), json::Object{}, {}, {}, {}));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->at("status"), "completed") << json::to_string(*left);

  // A Linux pipe holds 65536 bytes by default, so 100000 characters cannot be written in one go
  // and part of the request is still waiting when the server ends.
  const std::string large(100000, 'x');
  auto answered = runtime.block_on(call_tool(std::move(unread), json::Object{{"text", large}}, {}, {}, {}));
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::to_string(*answered),
            R"({"status":"failed","isError":true,"executed":false,"code":"mcp_connection_closed"})");
  EXPECT_TRUE(connected->binding->session->closed());
  // A piece of 64 characters is enough to search for, and would also match a fragment of the
  // request in the log.
  EXPECT_EQ(read_file(log_).find(large.substr(0, 64)), std::string::npos);
}

TEST_F(ScriptedServer, AnUnansweredCallTimesOutAndIsCancelledAtTheServer) {
  async::Runtime runtime;
  auto clock = std::make_shared<async::ManualClock>();
  auto connected = connect_to(runtime, clock, config());
  ASSERT_TRUE(connected);
  // Spawned instead of blocked on, because this thread has to advance the clock while the call
  // waits.
  auto call = async::spawn(runtime.executor(), call_tool(target_of(*connected, "wait"), json::Object{}, {}, {}, {}));
  // The clock may move only after the call has gone to sleep on its deadline. Advancing earlier
  // would put the deadline a full timeout past the new time, and the call would never wake.
  ASSERT_TRUE(clock->wait_for_sleeper_at(clock->now() + kResponseTimeout));
  clock->advance(kResponseTimeout);
  auto timed_out = *call.join_blocking();
  ASSERT_TRUE(timed_out.ok());
  EXPECT_EQ(timed_out.value()->at("code"), "mcp_request_timeout");

  async::CancellationToken cancel;
  auto cancelled_call =
      async::spawn(runtime.executor(), call_tool(target_of(*connected, "wait"), json::Object{}, {}, cancel, {}));
  // Waiting for the deadline to be set ensures that the cancellation meets a call already under
  // way.
  ASSERT_TRUE(clock->wait_for_sleeper_at(clock->now() + kResponseTimeout));
  cancel.cancel();
  auto cancelled = *cancelled_call.join_blocking();
  // The server may have acted on the request before the cancellation, so the outcome is reported
  // as unknown.
  EXPECT_EQ(cancelled.value()->at("code"), "mcp_transport_outcome_unknown");
  std::string log;
  // The notice reaches another process in its own time, so this polls in real time for up to 100 ×
  // 50 ms = 5 seconds. The timeout's notice was sent earlier, so waiting for the second is enough
  // for both.
  for (int i = 0; i < 100 && log.find("Host cancelled") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = read_file(log_);
  }
  EXPECT_NE(log.find(R"("reason":"request timeout")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("reason":"Host cancelled")"), std::string::npos) << log;
}

}  // namespace
}  // namespace kovra::tools_mcp
