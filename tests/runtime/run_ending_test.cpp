// A run between the end of its engine and its removal from the registry: it is still registered,
// but takes no input or change any more, and the methods say it is ending rather than queue what
// the run would never read.

#include <chrono>
#include <thread>

#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "runtime/method_test_support.hpp"
#include "support/fake_provider.hpp"

namespace kovra::runtime::session {
namespace {

const std::string kSettings =
    R"({"provider":"kovra","model":"gpt-test","locale":"en","context_window":128000,"max_output_tokens":1024})";
const std::string kGrant =
    R"({"version":3,"revision":2,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";

TEST(RunEnding, EndingRunRefusesInputsUntilItIsGone) {
  kovra::testing::FakeProvider provider;
  testing::MethodFixture f;
  services::ManagedSession session;
  session.endpoint = provider.base_url();
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  session.business_id = 7;
  session.models["gpt-test"] = "openai";
  f.services->credentials.set_managed_session(std::move(session));
  // The model's last frame waits for the test, so the run is registered and accepting until then.
  auto held = kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_1", "Done"));
  held.body.back().held = true;
  provider.push(std::move(held));
  provider.push(
      kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_t", R"({\"title\":\"Trip\"})")));

  protocol::RunStartParams params;
  params.settings = *agent_types::settings::Settings::from_value(*json::parse(kSettings));
  params.permissions.version = 3;
  params.permissions.revision = 1;
  params.client_request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  params.prompt = "Hello";
  auto reply = f.runtime.block_on(run_start(params, f.services, f.subsystems, false));
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string run_id(reply->at("run_id").as_string());

  // With the registry held the driver cannot take the run out of it: the flag must drop while the
  // run is still there.
  auto& registry = f.services->run_control.active_runs;
  std::unique_lock registry_held(registry.lock);
  ASSERT_TRUE(registry.runs.contains(run_id));
  const auto accepting = registry.runs.at(run_id).accepting;
  EXPECT_TRUE(accepting->load());
  provider.release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (accepting->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(accepting->load());
  ASSERT_TRUE(registry.runs.contains(run_id));
  registry_held.unlock();

  f.runtime.block_on(wait_run_finished(f.services, run_id));
  const json::Value input = json::Object{{"run_id", run_id},
                                         {"client_request_id", "2f8fad5b-d9cb-469f-a165-70867728950e"},
                                         {"kind", "steer"},
                                         {"text", "more"}};
  EXPECT_EQ(f.call("run.input", input), "run_ended: run_ended");
  EXPECT_EQ(f.rows("SELECT status FROM runs"), std::vector<std::string>{"completed"});
  EXPECT_EQ(f.rows("SELECT count(*) FROM queued_inputs"), std::vector<std::string>{"0"});
  f.runtime.join();  // the title request after the run
}

// What the methods answer for a run in that window: still registered, no longer accepting.
TEST(RunEnding, MethodsRefuseAnEndingRun) {
  testing::MethodFixture f;
  f.add_run("r", "running");
  f.activate("r").accepting->store(false);
  services::ManagedSession session;
  session.endpoint = "http://127.0.0.1:9/";
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  f.services->credentials.set_managed_session(std::move(session));
  const json::Value model = json::Object{{"run_id", "r"}, {"settings", *json::parse(kSettings)}};
  const json::Value grant =
      json::Object{{"run_id", "r"}, {"expected_revision", 1}, {"permissions", *json::parse(kGrant)}};
  const json::Value compact = json::Object{{"id", "c"}, {"client_request_id", "1f8fad5b-d9cb-469f-a165-70867728950e"}};
  const json::Value input = json::Object{{"run_id", "r"},
                                         {"client_request_id", "2f8fad5b-d9cb-469f-a165-70867728950e"},
                                         {"kind", "steer"},
                                         {"text", "more"}};
  EXPECT_EQ(f.call("run.input", input), "run_ending: run_ending");
  EXPECT_EQ(f.call("run.model", model), "run_ending: Tác vụ đang kết thúc.");
  EXPECT_EQ(f.call("run.grant", grant), "run_ending: Tác vụ đang kết thúc.");
  EXPECT_EQ(f.call("conversation.compact", compact), "run_wait_current: run_wait_current");
  EXPECT_EQ(f.rows("SELECT count(*) FROM queued_inputs"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kovra::runtime::session
