// The workspace and account bindings of `runtime.init` against the real program: the database
// keeps the workspace identity it was first given byte for byte, the one-time history reset
// empties the history and says so before the reply, and a start for another account drops the
// remote state of the last one.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/project_wire.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// Each test runs the real program on a data folder inside a TempDir by way of ProjectWire, whose
// constructor arguments become the fields of the start, and then reads or changes the stored
// database directly with SQL. A wire lives only in an inner block or inside init_failure, so it is
// destroyed before the next SQL touches the file. What carries over from one start to the next is
// the database alone, so the order of starts and seeds within a test matters.
constexpr std::string_view kHyphenated = "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The same 32 hex digits as above without the hyphens. It is well formed, so only a comparison of
// the text, not of the UUID's value, can tell the two apart.
constexpr std::string_view kSimple = "workspace:1b4e28ba2fa111d2883f0016d3cca427";

// Tables that must be empty after the reset. Only the loop in the first test reads the list, so a
// new history table goes unchecked until it is named here. `projects` is left out on purpose: the
// reset keeps it, and the test counts it separately.
constexpr std::string_view kHistoryTables[] = {
    "history_hits", "history_queries", "history_documents", "history_pending", "history_gaps",
    "history_progress", "history_state", "remote_run_sources", "remote_drafts", "remote_cache",
    "remote_submission_context", "remote_run_scopes", "submission_attempts", "conversation_bindings",
    "conversation_resources", "conversation_submissions", "skill_operations", "skill_resume_bindings",
    "skill_access_revocations", "skill_snapshots", "skill_runs", "action_steps", "device_invocations",
    "tool_outputs", "open_work_reports", "tool_invocations", "input_entries", "queued_inputs", "task_grants",
    "model_streams",
    "process_records", "actions", "approvals", "provider_checkpoints", "run_configurations", "provider_usage",
    "observations", "activities", "runtime_events", "transcript", "summaries", "message_attachments",
    "messages", "runs", "conversations", "remote_conversation_state", "remote_outbox", "remote_receipts"};

// Returns void because the ASSERT macros leave the function with a bare return. That ends only
// this helper: the calling test is marked failed but carries on. `sql` may hold several
// statements, as seed_history's does.
void run_stored_sql(const fs::path& data_dir, const std::string& sql) {
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  // The key has to be set before the first statement, since that statement already reads the
  // database.
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// Starts the program once and folds the outcome into one string: the error message of a refused
// start, or the word "initialised". One comparison thus covers both outcomes, and the account test
// uses it simply to run a start and end it again.
std::string init_failure(const fs::path& data, json::Object extra) {
  ProjectWire wire(data, std::move(extra));
  if (wire.initialised()) return "initialised";
  return std::string(wire.init_reply.at("error").at("message").as_string());
}

std::string one_value(const fs::path& data, const std::string& sql) {
  auto rows = stored_rows(data, sql);
  return rows.empty() ? "<none>" : rows.front();
}

// A conversation with messages, events and remote rows: some of everything the reset empties.
void seed_history(const fs::path& data, int messages) {
  // OR IGNORE lets the seed run again over rows that are still there. The recursive query counts i
  // from 1 up to `messages`, so 3 gives m1, m2 and m3; its first row does not depend on the bound,
  // so 0 still yields m1. The remote configuration is an UPDATE and takes effect only on a row the
  // program has already created, hence a start before every seed.
  run_stored_sql(
      data,
      "INSERT OR IGNORE INTO conversations(id,title,created_at,updated_at) VALUES('c1','t','x','x');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
          std::to_string(messages) +
          ") INSERT OR IGNORE INTO messages(id,conversation_id,role,content,created_at) "
          "SELECT 'm'||i,'c1','user','hello '||i,'x' FROM n;"
          "INSERT OR IGNORE INTO remote_outbox(id,conversation_id,kind,created_at) VALUES('o1','c1','snapshot','x');"
          "UPDATE remote_configuration SET enabled=1,payload='{\"relay\":1}';"
          "INSERT OR REPLACE INTO metadata(key,value) VALUES('remote_initialized','1'),"
          "('device_tools_profile','{}');");
}

TEST(WorkspaceBinding, TheIdentityIsKeptByteForByteAndTheResetRunsOnce) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path folder = fs::canonical(dir.path());
  {
    ProjectWire wire(data, json::Object{{"workspace_id", kHyphenated}});
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    // Leaves one row in `projects`, which the count after the reset expects to find again.
    ASSERT_TRUE(wire.call("project.open", json::Object{{"client_request_id", "o1"}, {"path", folder.string()}}).ok());
  }
  EXPECT_EQ(one_value(data, "SELECT value FROM metadata WHERE key='local_workspace'"), kHyphenated);
  seed_history(data, 10);

  struct Refusal {
    const char* name;
    std::string identity;
    std::string message;
  };
  // Only the first identity is well formed and fails for being different. The others fail on their
  // form: a capital in the prefix, no UUID at all, and a last group of 11 digits instead of 12.
  const std::vector<Refusal> refusals = {
      {"the same UUID in its simple form", std::string(kSimple), "Local workspace identity mismatch"},
      {"the prefix with a capital", "Workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       "Invalid local workspace identity"},
      {"the prefix alone", "workspace:", "Invalid local workspace identity"},
      {"a UUID that does not read", "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca42",
       "Invalid local workspace identity"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // The refused start also asks for the reset, so the ten messages prove that the identity is
    // checked before the history is emptied.
    EXPECT_EQ(init_failure(data, json::Object{{"workspace_id", c.identity}, {"reset_test_history", true}}),
              c.message);
    // Refused before anything was written: the history is still there.
    EXPECT_EQ(one_value(data, "SELECT count(*) FROM messages"), "10");
  }
  EXPECT_EQ(one_value(data, "SELECT value FROM metadata WHERE key='local_workspace'"), kHyphenated);

  {
    ProjectWire wire(data, json::Object{{"workspace_id", kHyphenated}, {"reset_test_history", true}});
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    ASSERT_FALSE(wire.phases.empty());
    // The last phase reported, so nothing else was announced between the reset and the reply.
    EXPECT_EQ(wire.phases.back(), "preparing_workspace");
  }
  for (const auto table : kHistoryTables) {
    EXPECT_EQ(one_value(data, "SELECT count(*) FROM " + std::string(table)), "0") << table;
  }
  EXPECT_EQ(one_value(data, "SELECT value FROM metadata WHERE key='beta_history_reset_v1'"), "complete");
  EXPECT_EQ(one_value(data, "SELECT enabled,payload FROM remote_configuration"), "0|{}");
  EXPECT_EQ(one_value(data, "SELECT count(*) FROM metadata WHERE key IN ('remote_initialized','device_tools_profile')"),
            "0");
  EXPECT_EQ(one_value(data, "SELECT count(*) FROM projects"), "1");

  // Once done, a reset asked again changes nothing and says nothing.
  seed_history(data, 3);
  {
    ProjectWire wire(data, json::Object{{"workspace_id", kHyphenated}, {"reset_test_history", true}});
    ASSERT_TRUE(wire.initialised());
    // The seed refilled the emptied tables with m1 to m3, so a second reset would show both here
    // as a phase and below as a count of 0.
    EXPECT_EQ(std::count(wire.phases.begin(), wire.phases.end(), "preparing_workspace"), 0);
  }
  EXPECT_EQ(one_value(data, "SELECT count(*) FROM messages"), "3");
}

TEST(WorkspaceBinding, AnotherAccountDropsTheRemoteStateOfTheLastOne) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const json::Object account_a{{"workspace_id", kHyphenated}, {"account_scope", "A"}};
  const json::Object account_b{{"workspace_id", kHyphenated}, {"account_scope", "B"}};
  ASSERT_EQ(init_failure(data, account_a), "initialised");
  seed_history(data, 1);
  // One row of four columns: the switch joined to the payload, the outbox count, how many of the
  // two metadata keys exist, and the recorded account. After the seed under account A it reads
  // 1{"relay":1}, 1, 2 and A.
  const std::string remote_state =
      "SELECT (SELECT enabled||payload FROM remote_configuration),(SELECT count(*) FROM remote_outbox),"
      "(SELECT count(*) FROM metadata WHERE key IN ('remote_initialized','device_tools_profile')),"
      "(SELECT value FROM metadata WHERE key='remote_account')";

  // The same account again must keep everything, which shows that the loss further down comes from
  // the change of account and not from a restart.
  ASSERT_EQ(init_failure(data, account_a), "initialised");
  EXPECT_EQ(one_value(data, remote_state), R"(1{"relay":1}|1|2|A)");

  ASSERT_EQ(init_failure(data, account_b), "initialised");
  EXPECT_EQ(one_value(data, remote_state), "0{}|0|0|B");
  // The conversations themselves are not the account's remote state.
  EXPECT_EQ(one_value(data, "SELECT count(*) FROM messages"), "1");

  // Without an account the start records empty text, which is another account again.
  seed_history(data, 0);
  // The seed before this start put the remote rows back after B's start had dropped them;
  // otherwise the zeros below would prove nothing.
  ASSERT_EQ(init_failure(data, json::Object{{"workspace_id", kHyphenated}}), "initialised");
  EXPECT_EQ(one_value(data, remote_state), "0{}|0|0|");
}

}  // namespace
}  // namespace kovra::e2e
