// A run admitted by run start and carried to its end against the loopback provider: the task
// folder made for a conversation without a folder (a plain name from the prompt), the grant it
// widens, and the folder remembered for the conversation.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "runtime/state_test_support.hpp"
#include "support/fake_provider.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::rows_of;

TEST(RunStart, RunWithoutAFolderGetsAPrivateTaskFolder) {
  kovra::testing::FakeProvider provider;
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = std::make_shared<services::RuntimeServices>();
  services->store = std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"));
  services->blocking = runtime.blocking_executor();
  const auto files = dir / "files";
  services->run_control.files_directory.set(files);
  services::ManagedSession session;
  session.endpoint = provider.base_url();
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  session.business_id = 7;
  session.models["gpt-test"] = "openai";
  services->credentials.set_managed_session(std::move(session));
  provider.push(kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_1", "Done")));
  provider.push(kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_t", R"({\"title\":\"Trip\"})")));

  protocol::RunStartParams params;
  agent_types::settings::Settings settings;
  settings.provider = "kovra";
  settings.model = "gpt-test";
  settings.context_window = 128000;
  params.settings = settings;
  params.permissions.version = 3;
  params.permissions.revision = 1;
  params.permissions.mode = protocol::PermissionMode::supervised;
  params.client_request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  params.prompt = "Plan: a trip to ../Hue?";
  auto reply = runtime.block_on(run_start(params, services, false));
  ASSERT_TRUE(reply) << reply.error().message;
  const std::string run_id(reply->at("run_id").as_string());
  runtime.block_on(wait_run_finished(services, run_id));

  {
    auto guard = lock_for_test(*services->store);
    auto& db = guard.connection();
    const auto folders = rows_of(db, "SELECT path FROM conversation_folders");
    ASSERT_EQ(folders.size(), 1u);
    const std::filesystem::path folder(folders.front());
    EXPECT_EQ(folder.parent_path(), files);
    EXPECT_EQ(folder.filename().string().substr(0, 19), "Plan a trip to Hue ");
    // The folder the run left empty is removed after it.
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(rows_of(db, "SELECT json_extract(payload,'$.permissions.workspace'), "
                          "json_extract(payload,'$.permissions.shell'), "
                          "json_extract(payload,'$.cloud_context.billing_business_id') FROM run_configurations"),
              std::vector<std::string>{folders.front() + "|sandbox|7"});
    EXPECT_EQ(rows_of(db, "SELECT status FROM runs"), std::vector<std::string>{"completed"});
    // The start announces the conversation's execution with the new run in it.
    EXPECT_EQ(rows_of(db, "SELECT json_extract(payload,'$.run.id')||'|'||json_extract(payload,'$.run.status') "
                          "FROM runtime_events WHERE kind='run.started'"),
              std::vector<std::string>{run_id + "|running"});
  }
  runtime.join();  // the title request after the run
}

// The account check runs again once the run's rows are written; a run refused then is settled,
// never left running without a driver.
TEST(RunStart, ARunRefusedAfterItsRowsAreWrittenIsSettled) {
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = std::make_shared<services::RuntimeServices>();
  services->store = std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"));
  services->blocking = runtime.blocking_executor();
  services::ManagedSession session;
  session.endpoint = "http://127.0.0.1:1/";
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  session.business_id = 7;
  session.models["gpt-test"] = "openai";
  services->credentials.set_managed_session(std::move(session));
  {
    auto guard = lock_for_test(*services->store);
    // The conversation passes the first check and has moved to another account by the second.
    ASSERT_TRUE(guard.connection().exec(
        "INSERT INTO conversations VALUES('c1','Trip','x','x',NULL);"
        "CREATE TRIGGER moved AFTER INSERT ON runs BEGIN INSERT OR REPLACE INTO "
        "conversation_bindings(conversation_id,payload) VALUES(NEW.conversation_id,'{\"identity\":\"other\"}'); "
        "END"));
  }
  protocol::RunStartParams params;
  agent_types::settings::Settings settings;
  settings.provider = "kovra";
  settings.model = "gpt-test";
  settings.context_window = 128000;
  params.settings = settings;
  params.permissions.version = 3;
  params.permissions.revision = 1;
  params.permissions.mode = protocol::PermissionMode::supervised;
  params.client_request_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  params.conversation_id = "c1";
  params.prompt = "Plan a trip";
  auto reply = runtime.block_on(run_start(params, services, false));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "conversation_other_account");
  auto guard = lock_for_test(*services->store);
  auto& db = guard.connection();
  EXPECT_EQ(rows_of(db, "SELECT status FROM runs"), std::vector<std::string>{"failed"});
  EXPECT_EQ(rows_of(db, "SELECT json_extract(payload,'$.status')||'|'||json_extract(payload,'$.reason') FROM "
                        "runtime_events WHERE kind='run.finished'"),
            std::vector<std::string>{"failed|run_launch_failed"});
  EXPECT_TRUE(services->run_control.active_runs.runs.empty());
}

}  // namespace
}  // namespace kovra::runtime::session
