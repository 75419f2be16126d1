// The model port driven against the loopback provider: the client and snapshot it keeps between
// calls, the effective web search, the usage rows and what the engine receives on failure.

#include <future>

#include <gtest/gtest.h>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::model_port {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using agent_core::ports::ModelEvent;
using agent_core::ports::ModelRequest;
using agent_core::ports::ModelResponse;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Drives a model port through whole calls: a request goes out through a client from the fake
// credentials to a scripted provider, and the results are read from the answer, the provider's
// request log and the database tables. The fixture holds one store, one provider and one manual
// clock per test, and `port` builds ports over them. Replies must be queued before the call that
// uses them. Calls block the calling thread until they finish, so a test that has to move the
// clock during a call runs that call on another thread.
class ModelPortCall : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_run(*store);
    // Search starts switched off, so a test that wants it has to allow it before its calls.
    allow_web_search(false);
    credentials->save("openai", "sk-1");
  }

  // The lock is held by a temporary and is released at the end of the statement.
  void allow_web_search(bool on) { lock_for_test(*store).state().capabilities.web_search = on; }

  std::shared_ptr<ModelPort> port(std::string run_id = "r-1") {
    PortServices services{store::line_jobs(store, runtime.blocking_executor()), credentials, clock, [] { return 0u; }};
    return ModelPort::create(std::move(services), "c", std::move(run_id), std::nullopt);
  }

  static ModelRequest request(std::string model = "gpt-5", std::string provider = "openai") {
    ModelRequest r;
    r.settings.provider = std::move(provider);
    r.settings.model = std::move(model);
    r.system = "Be brief.";
    r.messages.push_back(agent_types::context::Message::from_text("user", "Hello"));
    return r;
  }

  Result<ModelResponse> call(ModelPort& p, ModelRequest r, async::CancellationToken token = {}) {
    // This sink accepts and drops every event; tests that need to react to events call the port
    // directly.
    agent_core::ports::ModelEventSink sink = [](ModelEvent) -> Result<void> { return ok(); };
    return runtime.block_on(p.call_with_new_id(std::move(r), sink, token));
  }

  std::vector<std::string> rows(std::string_view sql) {
    auto locked = lock_for_test(*store);
    return rows_of(locked.connection(), sql);
  }
  std::size_t snapshot_events() {
    return rows("SELECT payload FROM runtime_events WHERE kind='model.snapshot'").size();
  }

  // The order of these members matters. The store opens its file inside `dir`, and the credentials
  // take the provider's address, so each must come after what it uses. Members are destroyed in
  // reverse, so the runtime goes first, while the store and the provider still exist.
  TempDir dir;
  std::shared_ptr<store::Store> store = std::make_shared<store::Store>(open_state(dir / "state.sqlite"));
  LineCapture lines{dir / "stdout"};
  FakeProvider provider;
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>(provider.base_url());
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
};

TEST_F(ModelPortCall, ClientAndSnapshotAreKeptWhileProviderModelAndKeysHold) {
  // One port serves all the steps, because what it keeps between calls is what is being tested.
  auto p = port();
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string model;
    const char* error;  // expected failure text, or nullptr
    int clients;
    std::size_t snapshots;
  };
  // The two numbers are running totals, not changes per step. Reset leaves the client count at 1
  // but raises the snapshots to 2, while another model raises both. The refused step changes
  // neither, and saving a key again raises both once more, to 3 and 4.
  const std::vector<Step> steps = {
      {"first call builds and announces", [] {}, "gpt-5", nullptr, 1, 1},
      {"same settings reuse both", [] {}, "gpt-5", nullptr, 1, 1},
      {"reset forgets the snapshot only", [&] { ASSERT_TRUE(runtime.block_on(p->reset())); }, "gpt-5", nullptr, 1, 2},
      {"another model rebuilds", [] {}, "gpt-4.1", nullptr, 2, 3},
      {"a deleted key is refused", [&] { credentials->remove("openai"); }, "gpt-4.1", "model_credential_revoked", 2, 3},
      {"a saved key rebuilds", [&] { credentials->save("openai", "sk-2"); }, "gpt-4.1", nullptr, 3, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // Queued only where an answer is expected, so that no unused reply is left for a later step.
    if (step.error == nullptr) provider.push(answer("Hi"));
    auto result = call(*p, request(step.model));
    if (step.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, step.error);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->message.to_value().at("parts").at(0).at("text"), "Hi");
    }
    EXPECT_EQ(credentials->clients_made(), step.clients);
    EXPECT_EQ(snapshot_events(), step.snapshots);
  }
  // One usage row per answered call, each with its own operation id.
  const auto ids =
      rows("SELECT DISTINCT json_extract(payload,'$.model_request_id') FROM provider_usage WHERE run_id='r-1'");
  // Six steps with one refused leave five answered calls. Since the query is DISTINCT, a reused id
  // would lower this count.
  EXPECT_EQ(ids.size(), 5u);
  const auto keys = provider.requests();
  // The first two calls have the same settings and share a client, yet each carries its own
  // idempotency key.
  EXPECT_NE(keys.at(0).headers.at("idempotency-key"), keys.at(1).headers.at("idempotency-key"));
}

TEST_F(ModelPortCall, WebSearchFollowsTheCapabilitySettingAndTheModel) {
  struct Case {
    const char* name;
    bool allowed;
    bool title_mode;
    std::string model;
    bool asks_web_search;
    bool sends_web_search;
    std::size_t snapshot_events;
  };
  // In the title row the setting, the model and the request all favour search, so only title mode
  // can explain why none is sent.
  const std::vector<Case> cases = {
      {"allowed and supported: switched on by the port", true, false, "gpt-5", false, true, 1},
      {"setting off: removed although asked", false, false, "gpt-5", true, false, 1},
      {"model without hosted search: removed", true, false, "my-own-model", true, false, 1},
      {"title requests never search and announce nothing", true, true, "gpt-5", true, false, 0},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each has its own run id and the queries below filter by it.
    const std::string run_id = "r-ws-" + std::to_string(run++);
    seed_run(*store, run_id);
    allow_web_search(c.allowed);
    auto p = port(run_id);
    // Set before the first call, since the port keeps what that call decides.
    if (c.title_mode) p->set_title_mode();
    for (int i = 0; i < 2; ++i) {  // a second call keeps what the first decided
      provider.push(answer("Hi"));
      auto r = request(c.model);
      if (c.asks_web_search) r.settings.web_search.emplace();
      auto result = call(*p, std::move(r));
      ASSERT_TRUE(result) << result.error().message;
      const auto body = *json::parse(provider.requests().back().body);
      const auto* tools = body.as_object().if_contains("tools");
      // A body without a `tools` member counts as not searching, just like one whose tools do not
      // mention web search.
      const bool searched = tools != nullptr && json::to_string(*tools).find("web_search") != std::string::npos;
      EXPECT_EQ(searched, c.sends_web_search) << "call " << i;
    }
    const auto events =
        rows("SELECT payload FROM runtime_events WHERE kind='model.snapshot' AND run_id='" + run_id + "'");
    // Two calls were made, yet one event is expected outside title mode, because the second call
    // reuses the kept snapshot.
    ASSERT_EQ(events.size(), c.snapshot_events);
    if (!events.empty()) {
      // The payload is compared as exact text, so the order of its members counts too. The
      // revision is looked up instead of written out, which lets the capability table change
      // without breaking this test.
      EXPECT_EQ(events[0], std::string(R"({"capability_revision":")") +
                               agent_model::hosted::capability("openai", c.model).revision + R"(","web_search":)" +
                               (c.sends_web_search ? "true" : "false") + R"(,"cache_hit":false})");
    }
    const auto activities = rows("SELECT kind FROM activities WHERE run_id='" + run_id + "'");
    EXPECT_EQ(activities.empty(), c.title_mode);
  }
}

TEST_F(ModelPortCall, ManagedModelsGoThroughTheSessionsUpstream) {
  struct Case {
    const char* name;
    bool session;
    std::string model;
    const char* error;
  };
  // The order of the cases matters: a session, once set, stays in the shared credentials, so the
  // case without one must come first.
  const std::vector<Case> cases = {
      {"no session", false, "kovra-fast", "kovra_account_reconnect"},
      {"model outside the catalog", true, "kovra-slow", "kovra_model_unavailable"},
      {"served by its upstream", true, "kovra-fast", nullptr},
  };
  // With a key stored for `kovra`, the first case fails for want of a session and not for want of
  // a key.
  credentials->save("kovra", "managed-placeholder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.session) credentials->set_session({{"kovra-fast", "openai"}}, provider.base_url());
    auto p = port();
    if (c.error == nullptr) provider.push(answer("Hi"));
    auto result = call(*p, request(c.model, "kovra"));
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_TRUE(failures::is_user_error(result.error(), c.error));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    const auto sent = provider.requests().back();
    // The path names `openai`, the upstream the session's catalog gives for `kovra-fast`, although
    // the request itself names the provider `kovra`.
    EXPECT_EQ(sent.target, "/providers/openai/responses");
    // The token sent is not the key saved above for `kovra`.
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer managed-token");
  }
}

TEST_F(ModelPortCall, ARetriedCallReportsItsRetriesInTheUsageRow) {
  provider.push(FakeReply::text(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})"));
  provider.push(answer("Hi"));
  auto p = port();
  // The call waits on the manual clock between its attempts, so it runs on another thread while
  // this one moves the clock.
  auto pending = std::async(std::launch::async, [&] { return call(*p, request("my-own-model")); });
  // Time may move only once the retry is asleep; advancing earlier could leave it waiting for time
  // that has already passed.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1000ms);
  auto result = pending.get();
  ASSERT_TRUE(result) << result.error().message;
  const auto timing = rows("SELECT json_extract(payload,'$.timing.retry_count'), json_extract(payload,"
                           "'$.timing.retry_elapsed_ms'), json_extract(payload,'$.timing.note') IS NOT NULL, "
                           "latency_ms FROM provider_usage");
  ASSERT_EQ(timing.size(), 1u);
  // One retry, 1000 ms spent on it, a note present (SQL's 1 for true) and a latency of 1000 ms.
  // The latency is exact because only the manual clock's advance counts.
  EXPECT_EQ(timing[0], "1|1000|1|1000");
}

TEST_F(ModelPortCall, AnAnswerIsKeptWhenItsUsageRowCannotBeWritten) {
  {
    // The inner block releases the store's lock before the call, which needs the same store.
    auto locked = lock_for_test(*store);
    ASSERT_TRUE(locked.connection().exec("DROP TABLE provider_usage"));
  }
  provider.push(answer("Paid for"));
  auto p = port();
  auto result = call(*p, request("my-own-model"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->message.to_value().at("parts").at(0).at("text"), "Paid for");
}

TEST_F(ModelPortCall, FailuresReachTheEngineInTheirRecords) {
  auto p = port();
  {
    SCOPED_TRACE("context overflow becomes a model failure");
    provider.push(FakeReply::text(
        400, R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded","message":"too long"}})"));
    auto result = call(*p, request("my-own-model"));
    ASSERT_FALSE(result);
    const auto model = agent_core::failure::as_model_failure(result.error());
    ASSERT_TRUE(model) << result.error().message;
    EXPECT_EQ(model->kind, agent_core::failure::ModelFailureKind::ContextOverflow);
  }
  {
    SCOPED_TRACE("a refused key stays a provider failure with its attempts and operation");
    provider.push(FakeReply::text(401, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})"));
    // Uses `call` with a fixed operation id so that the id can be found again in the failure. A
    // single attempt shows that a 401 is not retried.
    auto result = runtime.block_on(p->call("op-401", request("my-own-model"), [](ModelEvent) { return ok(); }, {}));
    ASSERT_FALSE(result);
    const auto failure = agent_model::failure::ProviderFailure::from_error(result.error());
    ASSERT_TRUE(failure) << result.error().message;
    EXPECT_EQ(failure->attempts, 1u);
    EXPECT_EQ(failure->request_id, "op-401");
  }
  {
    SCOPED_TRACE("cancellation mid-stream");
    FakeReply stall = FakeReply::events({R"({"type":"response.output_text.delta","delta":"x"})"});
    // After one text delta the stream stays open without ending, so the call can finish only
    // through the cancellation.
    stall.ending = FakeReply::Ending::stall;
    provider.push(stall);
    async::CancellationToken token;
    // The sink holds a copy of the token, and cancelling the copy also reaches the call. It
    // returns success, so the failure comes from the token and not from the sink.
    agent_core::ports::ModelEventSink sink = [token](ModelEvent) -> Result<void> {
      token.cancel();
      return ok();
    };
    auto result = runtime.block_on(p->call_with_new_id(request("my-own-model"), sink, token));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "__cancelled");
  }
  // None of the three failed calls leaves a usage row, not even the one cancelled after some text
  // had arrived.
  EXPECT_TRUE(rows("SELECT id FROM provider_usage").empty());
}

}  // namespace
}  // namespace kovra::runtime::model_port
