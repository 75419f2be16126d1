// The catalog's begin/finish guards, generations and lookups, and the client events' progress
// routing, on bindings without a server behind them.

#include <gtest/gtest.h>

#include "kovra/tools_mcp/catalog.hpp"
#include "kovra/tools_mcp/connection.hpp"
#include "kovra/tools_mcp/session.hpp"

namespace kovra::tools_mcp {
namespace {

// Drives the catalog, the client events, the error mapping and a session with no real server
// behind them. Catalog tests open an attempt with begin_connect, wrap it in a hand-made binding
// and hand that to finish_connect, which accepts it only while the attempt is still current.
// Targets resolved from the catalog share their event state with the binding, so a change marked
// on one shows in the other. The session test plays the server itself: it feeds messages through
// the transport's callbacks and reads what was sent from a shared vector.
ConnectionConfig config_of(std::string id) {
  ConnectionConfig config;
  config.id = std::move(id);
  config.name = "Server";
  config.transport.value = TransportConfig::Stdio{"node", {}, "/", {}};
  return config;
}

// The id is computed before name is moved away, and the fingerprint has no part in it. Two
// versions of "sum" with fingerprints "f" and "g" therefore share one id, which the refresh test
// relies on to tell a changed definition from a missing tool.
CatalogTool tool_of(const std::string& identity, const std::string& connection, std::string name,
                    std::string fingerprint = "f") {
  CatalogTool tool;
  tool.id = tool_id(identity, connection, name);
  tool.name = std::move(name);
  tool.connection_id = connection;
  tool.identity = identity;
  tool.fingerprint = std::move(fingerprint);
  tool.validator = std::make_shared<const json_schema::Schema>(*json_schema::Schema::compile(json::Object{}));
  return tool;
}

// Carries the attempt's identity and attempt_id over unchanged, because finish_connect needs them
// to tell a current attempt from a superseded one. The binding gets no session, so it serves
// lookups but no calls.
ConnectedServer server_for(const ConnectAttempt& attempt, std::vector<CatalogTool> tools) {
  auto binding = std::make_shared<ServerBinding>();
  binding->config = attempt.config;
  binding->tools = std::move(tools);
  return ConnectedServer{attempt.identity, attempt.attempt_id, std::move(binding)};
}

std::string code_of(const Error& error) { return error.code; }

TEST(McpCatalog, AttemptsIdentityAndGenerations) {
  Catalog catalog;
  EXPECT_EQ(json::to_string(catalog.context()), R"({"identity":"","mcp_generation":0})");
  // The same configuration is accepted once an identity is set, so this refusal comes from the
  // empty identity.
  EXPECT_EQ(catalog.begin_connect(config_of("a")).error().message, "mcp_connection_invalid");
  catalog.set_identity("me");
  // Setting the same identity again changes nothing: two calls move the generation from 0 to 1,
  // not to 2.
  catalog.set_identity("me");
  EXPECT_EQ(catalog.generation(), 1u);
  // A disconnect counts as a change even when the id is not connected, so the generation goes from
  // 1 to 2.
  catalog.disconnect_now("unknown");
  EXPECT_EQ(catalog.generation(), 2u);

  auto first = catalog.begin_connect(config_of("a"));
  // A second attempt for the same id supersedes the first. Finishing the first is then stale, and
  // that failure must not spoil the second, which still connects.
  auto second = catalog.begin_connect(config_of("a"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(catalog.finish_connect(server_for(*first, {})).error().message, "mcp_binding_stale");
  ASSERT_TRUE(catalog.finish_connect(server_for(*second, {tool_of("me", "a", "echo")})));
  EXPECT_EQ(catalog.list().at(0).at("status"), "connected");

  auto after_disconnect = catalog.begin_connect(config_of("b"));
  // Disconnecting also voids an attempt that is still open, so a slow connect cannot bring back a
  // server the user has removed.
  catalog.disconnect_now("b");
  EXPECT_EQ(catalog.finish_connect(server_for(*after_disconnect, {})).error().message, "mcp_binding_stale");
  auto before_identity = catalog.begin_connect(config_of("c"));
  // A new identity voids open attempts and drops existing bindings too: "a" was connected as "me",
  // yet the list ends up empty.
  catalog.set_identity("someone else");
  EXPECT_EQ(catalog.finish_connect(server_for(*before_identity, {})).error().message, "mcp_binding_stale");
  EXPECT_EQ(json::to_string(catalog.list()), "[]");
}

TEST(McpCatalog, SelectionRefreshAndTargets) {
  Catalog catalog;
  catalog.set_identity("me");
  auto attempt = catalog.begin_connect(config_of("a"));
  auto echo = tool_of("me", "a", "echo");
  auto sum = tool_of("me", "a", "sum");
  ASSERT_TRUE(catalog.finish_connect(server_for(*attempt, {echo, sum})));

  // The limit is 1024 ids and counts repeats. The next line gets 1024 entries back for a single
  // id, so duplicates are neither merged nor refused.
  EXPECT_EQ(catalog.selected(std::vector<std::string>(1025, echo.id)).error().message, "mcp_catalog_too_large");
  EXPECT_EQ(catalog.selected(std::vector<std::string>(1024, echo.id))->size(), 1024u);
  EXPECT_EQ(catalog.selected({"mcp_unknown"}).error().message, "mcp_binding_stale");
  // The result follows the order of the request, not of the listing, so index 0 is sum and index 1
  // is echo from here on.
  auto chosen = catalog.selected({sum.id, echo.id});
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)[0].name, "sum");
  // Selected copies come without a validator; target() still resolves them.
  EXPECT_FALSE((*chosen)[0].validator);
  ASSERT_TRUE(catalog.target((*chosen)[1]));

  // No announced change: no job, and an empty filter leaves a set flag alone.
  EXPECT_TRUE(catalog.begin_refresh(std::nullopt).empty());
  // This target is held across the refresh below to show how one resolved earlier goes from usable
  // to changed to stale.
  auto target = catalog.target((*chosen)[1]);
  target->events.mark_tools_changed();
  EXPECT_EQ(catalog.list().at(0).at("status"), "catalog_changed");
  EXPECT_EQ(code_of(validate_target(*target, json::Object{}, {}).error()), "mcp_catalog_changed");
  // An empty filter names no connection, whereas nullopt does not restrict the refresh. The flag
  // has to survive this call, or the real refresh below would find nothing to do.
  EXPECT_TRUE(catalog.begin_refresh(std::vector<std::string>{}).empty());
  EXPECT_TRUE(catalog.available_tools({echo.id}).empty());
  // Starting the refresh takes the flag, so a second call yields no duplicate job. It also makes
  // the older target stale at once, before the new listing has arrived.
  auto jobs = catalog.begin_refresh(std::nullopt);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(catalog.begin_refresh(std::nullopt).empty());
  EXPECT_EQ(code_of(validate_target(*target, json::Object{}, {}).error()), "mcp_binding_stale");

  // The server changed sum's definition: a copy taken before is stale, echo still resolves.
  ASSERT_TRUE(*catalog.finish_refresh(jobs[0], std::vector<CatalogTool>{echo, tool_of("me", "a", "sum", "g")}));
  // The id of sum still exists, but its fingerprint went from "f" to "g", so the copy is refused.
  // The fingerprint of echo is unchanged and its copy keeps working.
  EXPECT_EQ(catalog.target((*chosen)[0]).error().code, "mcp_binding_stale");
  ASSERT_TRUE(catalog.target((*chosen)[1]));
  EXPECT_EQ(catalog.list().at(0).at("status"), "connected");
  EXPECT_EQ(catalog.available_tools({echo.id}).size(), 1u);
  catalog.disconnect_now("a");
  EXPECT_FALSE(*catalog.finish_refresh(jobs[0], std::vector<CatalogTool>{}));  // the binding is gone
}

TEST(McpClientEvents, AnswersAndProgressRouting) {
  ClientEvents events;
  // Turns an answer into text for comparison. The callback writes to a local, so only an answer
  // given before answer() returns is seen; otherwise the text is "no answer".
  auto answer = [&](const char* method) {
    std::optional<ServerAnswer> out;
    events.answer(method, json::Object{}, {}, [&](ServerAnswer answered) { out = std::move(answered); });
    if (!out) return std::string("no answer");
    if (auto* error = std::get_if<RpcError>(&*out)) return std::to_string(error->code) + " " + error->message;
    return json::to_string(std::get<json::Value>(*out));
  };
  EXPECT_EQ(answer("ping"), "{}");
  // -32601 is JSON-RPC's "method not found", and the message repeats the method name.
  EXPECT_EQ(answer("sampling/createMessage"), "-32601 sampling/createMessage");
  EXPECT_EQ(answer("roots/list"), R"({"roots":[]})");
  EXPECT_EQ(answer("elicitation/create"), R"({"action":"decline"})");
  EXPECT_EQ(answer("tools/call"), "-32601 tools/call");

  auto progress = [](json::Value token, int step) {
    json::Object params;
    params["progressToken"] = std::move(token);
    params["progress"] = step;
    return json::Value(std::move(params));
  };
  // Nothing pending: dropped. Pending: kept for the registration, per exact token.
  events.route_notification("notifications/progress", progress(7, 0));
  events.begin_registration();
  // Two registrations are opened so that one is still pending after the block below.
  events.begin_registration();
  events.route_notification("notifications/progress", progress(7, 1));
  events.route_notification("notifications/progress", progress("7", 2));
  async::Queue<json::Value> queue;
  auto sender = std::make_shared<ProgressSender>(queue, 16);
  {
    // Registering hands over the early notification for the number 7 (step 1). The one for the
    // string "7" (step 2) stays behind, because the two tokens have different keys.
    auto guard = events.register_progress(token_key(7), sender);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.try_pop()->at("progress"), 1);
    events.route_notification("notifications/progress", progress(7, 3));
    EXPECT_EQ(queue.try_pop()->at("progress"), 3);
    EXPECT_EQ(events.progress_snapshot().early_notifications.size(), 1u);
    RegistrationGuard abandoned(events);
  }
  // The sender is still alive in this scope, so it is leaving the block that closes the queue, not
  // the sender's destruction.
  EXPECT_TRUE(queue.is_closed());
  auto state = events.progress_snapshot();
  EXPECT_EQ(state.pending_registrations, 1u);
  EXPECT_TRUE(state.channels.empty());
  // Ending the one registration left also discards the early notification for "7", which nobody
  // claimed.
  events.end_registration();
  EXPECT_TRUE(events.progress_snapshot().early_notifications.empty());
}

TEST(McpConnection, ErrorMapping) {
  EXPECT_EQ(connection_error(Error::coded("x", "mcp_schema_too_large")).message,
            "mcp_schema_too_large");
  // This code has 4 + 77 = 81 characters and is replaced by the generic one, as is the code with a
  // capital letter below. Only short lower-case mcp_ codes are shown passing through.
  EXPECT_EQ(connection_error(Error::coded("x", "mcp_" + std::string(77, 'a'))).message,
            "mcp_connection_failed");
  EXPECT_EQ(connection_error(Error::coded("x", "mcp_Upper")).message, "mcp_connection_failed");
  // The 403 in the error's details decides the result here, not its message.
  const Error denied = Error::coded("http", "server said no", json::Object{{"http_status", 403}});
  EXPECT_EQ(connection_error(denied).message, "mcp_authentication_required");
}

// A transport whose server side the test plays: messages are delivered by hand, sends recorded.
class HandTransport final : public Transport {
 public:
  explicit HandTransport(std::shared_ptr<std::vector<json::Value>> sent) : sent_(std::move(sent)) {}
  // Moves the callbacks into the shared object, so a pointer taken before the session owned the
  // transport sees them too.
  void start(TransportCallbacks callbacks) override { *callbacks_ = std::move(callbacks); }
  Result<SendMark> send(const json::Value& message) override {
    sent_->push_back(message);
    return SendMark{0};
  }
  // Does not report an end by itself; the test calls ended() when it wants one.
  void close() override {}
  std::shared_ptr<TransportCallbacks> callbacks_ = std::make_shared<TransportCallbacks>();

 private:
  std::shared_ptr<std::vector<json::Value>> sent_;
};

// Keeps each request it is handed, to be answered later by the test.
class LaterRequests final : public ServerRequests {
 public:
  struct Held {
    async::CancellationToken cancel;
    ServerReply reply;
  };
  // Returns without replying, which leaves the request open until the test uses the stored reply.
  void handle(const std::string&, const std::string&, const json::Value&, async::CancellationToken cancel,
              ServerReply reply) override {
    held.push_back({std::move(cancel), std::move(reply)});
  }
  std::vector<Held> held;
};

TEST(McpClientEvents, ServerRequestsAreAnsweredWhenReadyAndCancelledByTheServer) {
  auto sent = std::make_shared<std::vector<json::Value>>();
  auto transport = std::make_unique<HandTransport>(sent);
  // Must be taken before the transport is moved into the session, after which the test can no
  // longer reach it.
  auto callbacks = transport->callbacks_;
  auto handler = std::make_shared<LaterRequests>();
  auto session = Session::start(std::move(transport), ClientEvents(std::make_pair(std::string("studio-a"), handler)),
                                std::make_shared<async::ManualClock>());
  auto deliver = [&](std::string_view text) { callbacks->message(*json::parse(text)); };

  deliver(R"({"jsonrpc":"2.0","id":"f1","method":"kovra/connections/fetch","params":{}})");
  deliver(R"({"jsonrpc":"2.0","id":"f2","method":"kovra/connections/fetch","params":{}})");
  deliver(R"({"jsonrpc":"2.0","id":"f3","method":"kovra/connections/fetch","params":{}})");
  // Three requests are held at once, so the session does not wait for one answer before passing on
  // the next request.
  ASSERT_EQ(handler->held.size(), 3u);
  EXPECT_TRUE(sent->empty());

  handler->held[0].reply(json::Value(json::Object{{"status", 200}}));
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(json::to_string(sent->back()), R"({"jsonrpc":"2.0","id":"f1","result":{"status":200}})");

  // The server gives up on f2: its work is told to stop and a late answer is dropped.
  deliver(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"f2"}})");
  // The notification names the request by id, so only the token of f2 is cancelled and f3 goes on.
  EXPECT_TRUE(handler->held[1].cancel.is_cancelled());
  EXPECT_FALSE(handler->held[2].cancel.is_cancelled());
  handler->held[1].reply(RpcError{-32603, "late"});
  EXPECT_EQ(sent->size(), 1u);

  // The connection's end stops what is still being answered.
  callbacks->ended();
  EXPECT_TRUE(handler->held[2].cancel.is_cancelled());
}

}  // namespace
}  // namespace kovra::tools_mcp
