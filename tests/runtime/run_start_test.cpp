// A run admitted by run start and carried to its end against the loopback provider: the task
// folder made for a conversation without a folder (a plain name from the prompt), the grant it
// widens, and the folder remembered for the conversation.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "runtime/state_test_support.hpp"
#include "support/fake_provider.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::rows_of;

// Services on a fresh state database in `dir`, signed in to a managed session at `endpoint` whose
// one model is served as OpenAI's.
std::shared_ptr<services::RuntimeServices> managed_services(const store::testing::TempDir& dir,
                                                            async::Runtime& runtime, std::string endpoint) {
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"))});
  services::ManagedSession session;
  session.endpoint = std::move(endpoint);
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  session.business_id = 7;
  session.models["gpt-test"] = "openai";
  services->credentials.set_managed_session(std::move(session));
  return services;
}

TEST(RunStart, RunWithoutAFolderGetsAPrivateTaskFolder) {
  kovra::testing::FakeProvider provider;
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = managed_services(dir, runtime, provider.base_url());
  const auto files = dir / "files";
  services->run_control.files_directory.set(files);
  provider.push(kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_1", "Done")));
  provider.push(
      kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_t", R"({\"title\":\"Trip\"})")));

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
  auto subsystems = program::assemble_subsystems(services, runtime.executor());
  auto reply = runtime.block_on(run_start(params, services, subsystems, false));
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
                          "json_extract(payload,'$.cloud_context.billing_business_id'), "
                          "json_extract(payload,'$.cloud_context.identity'), "
                          "json_extract(payload,'$.cloud_context.mcp_generation') FROM run_configurations"),
              std::vector<std::string>{folders.front() + "|sandbox|7||0"});
    EXPECT_EQ(rows_of(db, "SELECT status FROM runs"), std::vector<std::string>{"completed"});
    // The start announces the conversation's execution with the new run in it.
    EXPECT_EQ(rows_of(db, "SELECT json_extract(payload,'$.run.id')||'|'||json_extract(payload,'$.run.status') "
                          "FROM runtime_events WHERE kind='run.started'"),
              std::vector<std::string>{run_id + "|running"});
  }
  runtime.join();  // the title request after the run
}

// Watches the store's commits from a second connection, which sees only what earlier commits
// made durable: a commit that finds a submission without its run follows one that held the
// submission alone.
struct CommitWatch {
  sqlite::Database peer;
  std::atomic<bool> submission_alone{false};

  static int on_commit(void* self) {
    auto& watch = *static_cast<CommitWatch*>(self);
    const auto alone = rows_of(watch.peer, "SELECT (SELECT count(*) FROM conversation_submissions) > "
                                           "(SELECT count(*) FROM runs)");
    if (alone == std::vector<std::string>{"1"}) watch.submission_alone = true;
    return 0;
  }
};

// A run start's submission is recorded and claimed in the commit of the run's rows; a start
// refused before those rows still leaves the submission, blocked with the refusal.
TEST(RunStart, ASubmissionCommitsWithItsRun) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> context_window;
    const char* request_id;
    bool started;
    const char* submission;  // status|error once the start and its run ended
  } cases[] = {
      {"started", 128000, "2f8fad5b-d9cb-469f-a165-70867728950e", true, "completed|<null>"},
      {"refused before its rows", std::nullopt, "3f8fad5b-d9cb-469f-a165-70867728950e", false,
       "blocked|Nhập context window trong Cài đặt model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kovra::testing::FakeProvider provider;
    store::testing::TempDir dir;
    async::Runtime runtime{async::RuntimeOptions{2, 2}};
    auto services = managed_services(dir, runtime, provider.base_url());
    provider.push(kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_1", "Done")));
    provider.push(
        kovra::testing::FakeReply::events(kovra::testing::completed_answer("resp_t", R"({\"title\":\"Trip\"})")));

    auto peer = sqlite::Database::open((dir / "state.sqlite").native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(peer) << peer.error().message;
    ASSERT_TRUE(peer->key(store::testing::key_text(store::testing::kTestKey)));
    CommitWatch watch{std::move(*peer)};
    {
      auto guard = lock_for_test(*services->store);
      sqlite3_commit_hook(guard.connection().handle(), &CommitWatch::on_commit, &watch);
    }

    protocol::RunStartParams params;
    agent_types::settings::Settings settings;
    settings.provider = "kovra";
    settings.model = "gpt-test";
    settings.context_window = c.context_window;
    params.settings = settings;
    params.permissions.version = 3;
    params.permissions.revision = 1;
    params.permissions.mode = protocol::PermissionMode::supervised;
    params.client_request_id = c.request_id;
    params.prompt = "Plan a trip";
    auto subsystems = program::assemble_subsystems(services, runtime.executor());
    auto reply = runtime.block_on(start_submission(params, services, subsystems));
    ASSERT_EQ(static_cast<bool>(reply), c.started) << (reply ? "" : reply.error().message);
    if (reply) runtime.block_on(wait_run_finished(services, std::string(reply->at("run_id").as_string())));
    runtime.join();

    auto guard = lock_for_test(*services->store);
    sqlite3_commit_hook(guard.connection().handle(), nullptr, nullptr);
    EXPECT_EQ(watch.submission_alone.load(), !c.started);
    EXPECT_EQ(rows_of(guard.connection(), "SELECT status||'|'||COALESCE(error,'<null>') FROM conversation_submissions"),
              std::vector<std::string>{c.submission});
  }
}

// The account check runs again once the run's rows are written; a run refused then is settled,
// never left running without a driver.
TEST(RunStart, ARunRefusedAfterItsRowsAreWrittenIsSettled) {
  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = managed_services(dir, runtime, "http://127.0.0.1:1/");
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
  auto subsystems = program::assemble_subsystems(services, runtime.executor());
  auto reply = runtime.block_on(run_start(params, services, subsystems, false));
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

namespace kovra::runtime::session {
namespace {

// The admission reads the store once, before its checks: a refusal found among those reads is
// still answered at its own place, after every check that comes before it.
TEST(RunStart, RefusalsReadTogetherKeepTheirOrder) {
  struct Case {
    const char* name;
    bool signed_in;
    bool context_window;
    bool conversation;
    std::string code;
    std::string message;
  };
  const std::string unresumable(kResumeRefused);
  const std::vector<Case> cases = {
      {"the context window before the resumed run", true, false, true, "run_start_refused",
       std::string(kContextWindowMissing)},
      {"the credit before the resumed run", false, true, true, "kovra_credit_required", ""},
      {"the resumed run last", true, true, true, "run_start_refused", unresumable},
      {"a resume needs its conversation", true, true, false, "resume_conversation_required", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    store::testing::TempDir dir;
    async::Runtime runtime{async::RuntimeOptions{2, 2}};
    auto services = c.signed_in ? managed_services(dir, runtime, "http://127.0.0.1:9")
                                : program::assemble_services({{}, runtime.blocking_executor(), runtime.executor(),
                                                              std::make_shared<store::Store>(store::testing::open_state(
                                                                  dir / "state.sqlite"))});
    protocol::RunStartParams params;
    agent_types::settings::Settings settings;
    settings.provider = "kovra";
    settings.model = "gpt-test";
    if (c.context_window) settings.context_window = 128000;
    params.settings = settings;
    params.permissions.version = 3;
    params.permissions.revision = 1;
    params.permissions.mode = protocol::PermissionMode::supervised;
    char id[40];
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012d", ++n);
    params.client_request_id = id;
    params.prompt = "Go on";
    if (c.conversation) {
      params.conversation_id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
      ASSERT_TRUE(lock_for_test(*services->store)
                      .connection()
                      .exec("INSERT INTO conversations(id,title,created_at,updated_at) "
                            "VALUES('6f9619ff-8b86-4011-b42d-00c04fc964ff','Trip','t','t')"));
    }
    params.resume_run_id = "no-such-run";
    auto subsystems = program::assemble_subsystems(services, runtime.executor());
    auto reply = runtime.block_on(run_start(params, services, subsystems, false));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code, c.code) << c.name << ": " << reply.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error().message, c.message) << c.name;
    }
    EXPECT_EQ(rows_of(lock_for_test(*services->store).connection(), "SELECT count(*) FROM runs"),
              std::vector<std::string>{"0"})
        << c.name;
    runtime.join();
  }
}

}  // namespace
}  // namespace kovra::runtime::session
