// SQL a Studio brings, against the installed programs: the runtime over stdio (a package's
// migrations, `--validate-studio`, a draft's check in a run) and the real worker under bubblewrap
// (a core's statements). The tokenizer function that takes and answers native addresses, and
// virtual tables of another module than fts5, are refused with the authorizer's "not authorized"
// or the migration's sentence, and no process dies; no table is renamed into or out of the
// runtime's reserved names, and the store's schema then reads as it did.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/studio_core_wire.hpp"
#include "e2e/studio_draft_wire.hpp"
#include "e2e/studio_store_packages.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace studio_store_sql {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using namespace std::chrono_literals;

// A tokenizer registered at an address of the text's choosing, then used, after a table of the
// Studio's own.
constexpr std::string_view kTokenizerAttack =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL);\n"
    "SELECT fts3_tokenizer('evil', x'4141414141414141');\nCREATE VIRTUAL TABLE ev USING fts3(tokenize=evil);\n";
constexpr std::string_view kNotesSql =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"
    "CREATE VIRTUAL TABLE notes_text USING fts5(body);\n";

// A core that runs the SQL it is given on its store: `sql.run` in mode run, `sql.all` for rows.
const std::string kSqlCore =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("sql.run":{title:"SQL",effect:"write",input:{type:"object"},run:i=>s.stores.notes.run(i.sql,i.params||[])},)js"
    R"js("sql.all":{title:"SQL",effect:"read",input:{type:"object"},)js"
    R"js(run:i=>s.stores.notes.all(i.sql,i.params||[])}})}};)js"
    "\n";

std::string manifest(const std::string& version) {
  return R"({"contract":1,"id":"com.example.sql","name":{"en":"SQL"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
         R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})";
}

using Migrations = std::vector<std::pair<std::string, std::string>>;

// The Studio's folder at `version` with these migrations of `notes` (file name, SQL).
fs::path studio_folder(const fs::path& scratch, const std::string& name, const std::string& version,
                       const Migrations& migrations) {
  auto files = ts::minimal_studio(manifest(version));
  files.emplace("core/core.js", kSqlCore);
  for (const auto& [file, sql] : migrations) files.emplace("migrations/notes/" + file, sql);
  const fs::path folder = scratch / name;
  ts::write_folder(folder, files);
  return folder;
}

fs::path pack(const fs::path& scratch, const std::string& name, const std::string& version,
              const Migrations& migrations) {
  const fs::path package = scratch / (name + ".qxstudio");
  pack_studio_folder(studio_folder(scratch, name, version, migrations), package);
  return package;
}

std::string message_of(const json::Value& reply) {
  const auto* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
  return error != nullptr ? std::string(error->at("message").as_string()) : "no error: " + json::to_string(reply);
}

// What an action answered: "completed", or the text of its failure.
std::string outcome_of(const json::Value& reply) {
  const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
  if (result == nullptr) return "no result: " + json::to_string(reply);
  if (result->at("status") == json::Value("completed")) return "completed";
  if (result->at("status") != json::Value("failed")) return json::to_string(*result);
  return std::string(result->at("data").at("content").at(0).at("text").as_string());
}

std::vector<int> sorted(std::vector<int> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

class StudioStoreSqlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    wire = std::make_unique<StudioCoreWire>(data.path(), std::vector<std::string>{"HOME=" + home.path().string()},
                                            KOVRA_INSTALLED_RUNTIME);
    ASSERT_TRUE(wire->initialised()) << (wire->init_reply ? json::to_string(*wire->init_reply) : "no reply");
  }

  json::Value install(const fs::path& package) {
    return wire->call("studio.package.install", json::Object{{"path", package.string()}});
  }

  // Installs version 1.0.0 (the notes table and its full-text index); answers the install id.
  std::string install_notes() {
    const auto reply = install(pack(scratch.path(), "v1", "1.0.0", {{"0001_init.sql", std::string(kNotesSql)}}));
    const auto* result = reply.as_object().if_contains("result");
    EXPECT_NE(result, nullptr) << json::to_string(reply);
    return result != nullptr ? std::string(result->at("studio").at("id").as_string()) : std::string();
  }

  fs::path store_of(const std::string& id) const {
    return data.path() / "studios" / id / "data" / "stores" / "notes.sqlite";
  }

  json::Value invoke(const std::string& id, const std::string& action, const std::string& sql,
                     json::Array params = {}) {
    return wire->call("studio.core.invoke",
                      json::Object{{"id", id},
                                   {"action", action},
                                   {"arguments", json::Object{{"sql", sql}, {"params", std::move(params)}}}});
  }

  // The runtime still answers, and ends with status 0 at the end of its input: it never died.
  void expect_runtime_lives() {
    EXPECT_TRUE(wire->call("studio.list", json::Object{}).as_object().contains("result"));
    wire->program().close_input();
    EXPECT_EQ(wire->program().wait_exit(60s), 0);
  }

  TempDir data;
  TempDir scratch;
  TempDir home;
  std::unique_ptr<StudioCoreWire> wire;
};

// A package whose first migration registers the tokenizer and uses it: the install is refused
// with the migration's sentence and nothing is installed; so are packages whose tables use the
// other virtual-table modules. The full-text module of the stores still installs.
TEST_F(StudioStoreSqlE2E, APackagesMigrationsReachNoNativeCode) {
  const std::string failed = "Migration 0001_init.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ";
  const std::string tokenizer = failed + "không được gọi hàm fts3_tokenizer.";
  const std::vector<std::array<std::string, 3>> refused = {
      {"the tokenizer", std::string(kTokenizerAttack), tokenizer},
      {"a tokenizer's address", "CREATE TABLE leak AS SELECT hex(fts3_tokenizer('simple')) AS p;\n", tokenizer},
      {"fts4", "CREATE VIRTUAL TABLE t USING fts4(body);\n", failed + "bảng ảo chỉ được dùng module fts5 (fts4)."},
      {"rtree", "CREATE VIRTUAL TABLE t USING rtree(id, x0, x1);\n",
       failed + "bảng ảo chỉ được dùng module fts5 (rtree)."},
  };
  int n = 0;
  for (const auto& [name, sql, sentence] : refused) {
    SCOPED_TRACE(name);
    const auto package = pack(scratch.path(), "refused" + std::to_string(++n), "1.0.0", {{"0001_init.sql", sql}});
    const auto reply = install(package);
    EXPECT_EQ(message_of(reply), sentence);
  }
  EXPECT_EQ(wire->call("studio.list", json::Object{}).at("result").at("items").as_array().size(), 0u);
  EXPECT_FALSE(install_notes().empty());
  expect_runtime_lives();
}

// `--validate-studio` of the same package: a finding of the data stage, exit status 1, and no
// scratch folder left.
TEST_F(StudioStoreSqlE2E, ValidatingSuchAPackageFailsItsDataStage) {
  TempDir temp;
  const fs::path folder =
      studio_folder(scratch.path(), "evil", "1.0.0", {{"0001_init.sql", std::string(kTokenizerAttack)}});
  RuntimeProcess program({"--validate-studio", folder.string()}, {"TMPDIR=" + temp.path().string()},
                         KOVRA_INSTALLED_RUNTIME);
  const auto line = program.read_line(120s);
  EXPECT_EQ(program.wait_exit(120s), 1) << program.stderr_text();
  ASSERT_TRUE(line);
  const auto report = json::parse(*line);
  ASSERT_TRUE(report);
  std::string problems;
  for (const auto& group : report->at("groups").as_array()) {
    if (group.at("group") == json::Value("data")) problems = json::to_string(group.at("problems"));
  }
  EXPECT_NE(problems.find("Trên kho trống: Migration 0001_init.sql của kho notes lỗi; dữ liệu giữ nguyên."),
            std::string::npos)
      << *line;
  EXPECT_NE(problems.find("not authorized"), std::string::npos) << problems;
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// A core's statements: each road to a native address, literal or through bound parameters, and a
// table of another module, is refused; the sandbox and the worker are the same processes after
// them, and the store's full-text tables still work.
TEST_F(StudioStoreSqlE2E, ACoresStatementsReachNoNativeCode) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO notes(body) VALUES('first')")), "completed");
  const auto processes = sorted(processes_naming((data.path() / "studios" / id).string()));
  ASSERT_FALSE(processes.empty());
  const std::string schema = store_cli(store_of(id), ".schema");

  // SQLite words an authorizer's refusal of a function with the function's name.
  const std::string function = "not authorized to use function: fts3_tokenizer";
  struct Case {
    std::string action;
    std::string sql;
    json::Array params;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"sql.run", "SELECT fts3_tokenizer('evil', x'4141414141414141')", {}, function},
      {"sql.run", "CREATE VIRTUAL TABLE ev USING fts3(tokenize=evil)", {}, "not authorized"},
      {"sql.all", "SELECT hex(fts3_tokenizer('simple')) AS p", {}, function},
      // Bound arguments pass SQLite's own switch: only the authorizer stands in their way, which
      // sees the name as written.
      {"sql.all", "SELECT hex(FTS3_TOKENIZER(?)) AS p", {"simple"}, "not authorized to use function: FTS3_TOKENIZER"},
      {"sql.run", "SELECT fts3_tokenizer(?, ?)", {"evil", "AAAAAAAA"}, function},
      {"sql.run", "CREATE VIRTUAL TABLE t USING fts4(body)", {}, "not authorized"},
      {"sql.run", "CREATE VIRTUAL TABLE t USING rtree(id, x0, x1)", {}, "not authorized"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(outcome_of(invoke(id, c.action, c.sql, c.params)), c.text) << c.sql;
  }
  EXPECT_EQ(store_cli(store_of(id), ".schema"), schema);
  EXPECT_EQ(sorted(processes_naming((data.path() / "studios" / id).string())), processes);

  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO notes_text(body) VALUES('native roads')")), "completed");
  const auto found = invoke(id, "sql.all", "SELECT body FROM notes_text WHERE notes_text MATCH 'roads'");
  ASSERT_EQ(outcome_of(found), "completed");
  EXPECT_EQ(json::to_string(found.at("result").at("data").at("structuredContent")), R"([{"body":"native roads"}])");
  expect_runtime_lives();
}

// A column added with a constraint of its own, by a core and by a migration: SQLite checks the
// rows already there with a pragma of its own while the ALTER TABLE runs, which both authorizers
// let through for that statement alone. The same pragma asked for by either stays refused, and
// the migration's refusal says by which rule.
TEST_F(StudioStoreSqlE2E, AColumnWithItsOwnCheckIsAddedByACoreAndByAMigration) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO notes(body) VALUES('kept')")), "completed");
  for (const auto* sql : {"ALTER TABLE notes ADD COLUMN y INTEGER CHECK (y IS NULL OR y > 0)",
                          "ALTER TABLE notes ADD COLUMN z INTEGER NOT NULL DEFAULT 1 CHECK (z > 0)",
                          "ALTER TABLE notes ADD COLUMN w INTEGER CONSTRAINT w_positive CHECK (w > 0) DEFAULT 2"}) {
    EXPECT_EQ(outcome_of(invoke(id, "sql.run", sql)), "completed") << sql;
  }
  EXPECT_EQ(outcome_of(invoke(id, "sql.run", "ALTER TABLE notes ADD COLUMN v INTEGER DEFAULT 0 CHECK (v > 0)")),
            "CHECK constraint failed");
  for (const auto* sql : {"PRAGMA quick_check", "SELECT * FROM pragma_quick_check('notes')"}) {
    EXPECT_EQ(outcome_of(invoke(id, "sql.all", sql)), "not authorized") << sql;
  }

  const Migrations first = {{"0001_init.sql", std::string(kNotesSql)}};
  Migrations added = first;
  added.emplace_back("0002_x.sql",
                     "ALTER TABLE notes ADD COLUMN a INTEGER CHECK (a IS NULL OR a > 0);\n"
                     "ALTER TABLE notes ADD COLUMN b INTEGER NOT NULL DEFAULT 1 CHECK (b > 0);\n"
                     "ALTER TABLE notes ADD COLUMN c INTEGER CONSTRAINT c_positive CHECK (c > 0) DEFAULT 3;\n");
  const auto upgraded = install(pack(scratch.path(), "added", "1.1.0", added));
  ASSERT_TRUE(upgraded.as_object().contains("result")) << json::to_string(upgraded);
  EXPECT_EQ(store_cli(store_of(id), "SELECT body, y IS NULL, z, w, a IS NULL, b, c FROM notes"), "kept|1|1|2|1|1|3");
  EXPECT_EQ(store_cli(store_of(id), "SELECT MAX(version) FROM kovra_studio_migrations"), "2");

  const std::string before = store_cli(store_of(id), ".dump");
  Migrations asked = added;
  asked.emplace_back("0003_check.sql", "PRAGMA quick_check;\n");
  EXPECT_EQ(message_of(install(pack(scratch.path(), "asked", "1.2.0", asked))),
            "Migration 0003_check.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: không được dùng PRAGMA "
            "(quick_check).");
  EXPECT_EQ(store_cli(store_of(id), ".dump"), before);
  expect_runtime_lives();
}

// Renames into and out of the reserved names, in every letter case and quoting, by a core and by a
// migration: each refused one leaves the store's schema as it was. Names that only look alike
// are the Studio's to take.
const std::vector<std::string> kRefusedRenames = {
    "ALTER TABLE notes RENAME TO kovra_studio_x",
    "ALTER TABLE notes RENAME TO KOVRA_STUDIO_X",
    "ALTER TABLE notes RENAME TO \"kovra_studio_x\"",
    "ALTER TABLE notes RENAME TO [Kovra_Studio_X]",
    "ALTER TABLE notes RENAME TO `kovra_studio_x`",
    "ALTER TABLE notes RENAME TO 'kovra_studio_x'",
    "ALTER TABLE main.notes RENAME /* a comment */ TO kovra_studio_x",
    // A full-text table takes its shadow tables along.
    "ALTER TABLE notes_text RENAME TO kovra_studio_text",
    "ALTER TABLE kovra_studio_meta RENAME TO meta",
    "ALTER TABLE \"KOVRA_STUDIO_MIGRATIONS\" RENAME TO migrations",
    "ALTER TABLE [kovra_studio_meta] RENAME COLUMN value TO v",
};

TEST_F(StudioStoreSqlE2E, ACoreRenamesNoTableIntoOrOutOfTheReservedNames) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  for (const auto& sql : kRefusedRenames) {
    const std::string before = store_cli(store_of(id), ".schema");
    EXPECT_EQ(outcome_of(invoke(id, "sql.run", sql)), "not authorized") << sql;
    EXPECT_EQ(store_cli(store_of(id), ".schema"), before) << sql;
  }
  for (const auto* sql : {"ALTER TABLE notes RENAME TO kovra_studiox", "ALTER TABLE kovra_studiox RENAME TO notes",
                          "ALTER TABLE notes RENAME COLUMN body TO kovra_studio_body"}) {
    EXPECT_EQ(outcome_of(invoke(id, "sql.run", sql)), "completed") << sql;
  }
  EXPECT_EQ(store_cli(store_of(id), "SELECT name FROM pragma_table_info('notes') ORDER BY cid"), "id\nkovra_studio_body");
}

TEST_F(StudioStoreSqlE2E, AMigrationRenamesNoTableIntoOrOutOfTheReservedNames) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO notes(body) VALUES('kept')")), "completed");
  const std::string before = store_cli(store_of(id), ".dump");
  const Migrations first = {{"0001_init.sql", std::string(kNotesSql)}};
  int n = 0;
  for (const auto& sql : kRefusedRenames) {
    SCOPED_TRACE(sql);
    Migrations migrations = first;
    migrations.emplace_back("0002_rename.sql", sql + ";\n");
    const auto reply = install(pack(scratch.path(), "rename" + std::to_string(++n), "1.1.0", migrations));
    // The sentence, then the rule that refused the rename.
    EXPECT_EQ(message_of(reply).rfind("Migration 0002_rename.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ", 0), 0u)
        << message_of(reply);
    EXPECT_EQ(store_cli(store_of(id), ".dump"), before);
  }
  Migrations alike = first;
  alike.emplace_back("0002_rename.sql", "ALTER TABLE notes RENAME TO kovra_studiox;\n");
  EXPECT_TRUE(install(pack(scratch.path(), "alike", "1.1.0", alike)).as_object().contains("result"));
  EXPECT_EQ(store_cli(store_of(id), "SELECT body FROM kovra_studiox"), "kept");
  EXPECT_EQ(store_cli(store_of(id), "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
}

// A draft whose migration registers the tokenizer, checked by the agent's studio_check in a run:
// the check answers a failed data stage and the runtime goes on.
TEST(StudioDraftSqlE2E, ADraftsCheckReachesNoNativeCode) {
  if (!draft_wire::builder_installed()) GTEST_SKIP() << "the test builder's packages are not installed (scripts/setup)";
  TempDir data;
  TempDir home;
  TempDir parent;
  FakeProvider provider;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                      std::vector<std::string>{"HOME=" + home.path().string()},
                                                      KOVRA_INSTALLED_RUNTIME),
                     data.path(), provider,
                     json::Object{{"node", KOVRA_NODE}, {"studio_builder", KOVRA_STUDIO_BUILDER_SCRIPT}});
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  ASSERT_TRUE(draft_wire::signed_in(session));
  const auto created = draft_wire::result(
      session, "studio.draft.create",
      json::Object{{"client_request_id", uuid::v4()}, {"name", "Sổ"}, {"parent", parent.path().string()}});
  ASSERT_TRUE(created.is_object());
  const auto project = created.at("project");
  const fs::path root(std::string(project.at("root").as_string()));
  std::ofstream(root / "migrations" / "0002_evil.sql") << kTokenizerAttack;

  provider.push(FakeReply::events(call_frames("resp_check", {ModelCall{"c_check", "studio_check", json::Object{}}})));
  provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Studio\"})"})));
  auto params = RunSession::start_params("Check my Studio", uuid::v4());
  params["settings"].as_object()["supports_tools"] = true;
  params["project_id"] = project.at("id");
  params["permissions"].as_object()["mode"] = "scoped";
  const auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const auto run_id = started->at("run_id");
  const auto finished = session.read_until(
      [&](const json::Value& line) {
        const auto* event = line.as_object().if_contains("event");
        return event != nullptr && event->at("run_id") == run_id && event->at("kind") == json::Value("run.finished");
      },
      120s);
  ASSERT_TRUE(finished) << session.program().stderr_text();
  std::optional<json::Value> output;
  for (int i = 0; i < 400 && !output; ++i) {
    for (const auto& sent : provider.requests()) {
      if (!output) output = call_output(sent.body, "c_check");
    }
    if (!output) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(output) << "the model never got the check's answer";
  const std::string text = json::to_string(*output);
  EXPECT_NE(text.find(R"("passed":false)"), std::string::npos) << text;
  EXPECT_NE(text.find("Migration 0002_evil.sql của kho main lỗi; dữ liệu giữ nguyên."), std::string::npos)
      << text;
  EXPECT_NE(text.find("not authorized"), std::string::npos) << text;

  const auto drafts = session.call("studio.drafts", json::Object{}).value_or(json::Value(nullptr));
  EXPECT_TRUE(drafts.is_object() && drafts.as_object().contains("result")) << json::to_string(drafts);
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(60s), 0);
}

}  // namespace
}  // namespace studio_store_sql
}  // namespace kovra::e2e
