// SQL a Studio brings, against the installed programs: the runtime over stdio (a package's
// migrations, `--validate-studio`, a draft's check in a run) and the real worker under bubblewrap
// (a core's statements). The tokenizer function that takes and answers native addresses, written
// outright or in any schema expression (main or temporary, by CREATE or ALTER), and virtual
// tables of another module than fts5, are refused with "not authorized" or the migration's
// sentence, what a store already holds never reaches the function, and no process dies; no table
// is renamed into or out of the runtime's reserved names, and the store's schema then reads as it
// did.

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
#include "kovra/base/ascii.hpp"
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
// The same function reached from schema expressions SQLite reads where no authorizer runs: an
// added column's CHECK, once with the address bound, once reading it back.
constexpr std::string_view kAddedCheckAttack =
    "CREATE TABLE tb(n TEXT, p); ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x');"
    " CREATE TABLE tr(n TEXT); ALTER TABLE tr ADD COLUMN c INTEGER CHECK (fts3_tokenizer(n) = CAST('AAAAAAAA'\n"
    " AS BLOB));\n";
// The added CHECK again, where SQLite reads the call but a reader that knew only quotes and comments
// did not: after TCL-style parameters (SQLite takes `$a(')` whole, the quote included), and after a
// vertical tab inside white space.
const std::vector<std::string> kHiddenCalls = {
    "CREATE TABLE tb(n TEXT, p); SELECT $a('); ALTER TABLE tb ADD COLUMN c INTEGER CHECK "
    "(typeof(fts3_tokenizer(n, p)) <> 'x');\n",
    "CREATE TABLE tb(n TEXT, p); SELECT :a::b(\"), @c(`); ALTER TABLE tb ADD COLUMN c INTEGER CHECK "
    "(typeof(fts3_tokenizer(n, p)) <> 'x');\n",
    "CREATE TABLE tb(n TEXT, p); ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer \v(n, p)) <> 'x');\n",
};
// Each kind of schema expression naming the function, made by CREATE or ALTER, in the main and the
// temporary schema.
const std::vector<std::string> kTokenizerSchemas = {
    "CREATE TABLE t(n, c CHECK (fts3_tokenizer(n) IS NOT NULL))",
    "CREATE TABLE t(n, c DEFAULT (fts3_tokenizer('simple')))",
    "CREATE TABLE t(n, c AS (hex(fts3_tokenizer(n))))",
    "CREATE INDEX t_x ON notes(fts3_tokenizer(body))",
    "CREATE TRIGGER t_t AFTER INSERT ON notes BEGIN SELECT fts3_tokenizer(new.body, 'AAAAAAAA'); END",
    "CREATE VIEW t_v AS SELECT hex(fts3_tokenizer('simple')) AS p",
    "ALTER TABLE notes ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(body, id)) <> 'x')",
    "ALTER TABLE notes ADD COLUMN c DEFAULT (\"FTS3_TOKENIZER\"('simple'))",
    "ALTER TABLE notes ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer \v(body, id)) <> 'x')",
    "CREATE TEMP TABLE t1(a, c DEFAULT (fts3_tokenizer('nosuch')))",
    "CREATE TEMP TABLE t1(a, c CHECK (fts3_tokenizer(a) IS NULL))",
    "CREATE TEMP VIEW t_v AS SELECT hex(fts3_tokenizer('simple')) AS p",
    "CREATE TEMP TRIGGER t_t AFTER INSERT ON main.notes BEGIN SELECT fts3_tokenizer(new.body); END",
    "ALTER TABLE temp.t4 ADD COLUMN c DEFAULT (fts3_tokenizer('nosuch'))",
};
// What each road makes before one of those: the temporary table the last one alters.
constexpr std::string_view kTemporaryTable = "CREATE TEMP TABLE t4(a)";
constexpr std::string_view kNotesSql =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"
    "CREATE VIRTUAL TABLE notes_text USING fts5(body);\n";

// A migration that would run for hours: ten to the ninth rows of a recursive count.
constexpr std::string_view kRunawaySql =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL);\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
    "SELECT x+1 FROM c LIMIT 1000000000) SELECT count(*) FROM c;\n";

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
      {"an added column's check", std::string(kAddedCheckAttack), tokenizer},
      {"after a TCL-style parameter", kHiddenCalls[0], tokenizer},
      {"after parameters of other forms", kHiddenCalls[1], tokenizer},
      {"after a vertical tab", kHiddenCalls[2], tokenizer},
  };
  int n = 0;
  for (const auto& [name, sql, sentence] : refused) {
    SCOPED_TRACE(name);
    const auto package = pack(scratch.path(), "refused" + std::to_string(++n), "1.0.0", {{"0001_init.sql", sql}});
    const auto reply = install(package);
    EXPECT_EQ(message_of(reply), sentence);
  }
  // Every schema expression naming the function, whichever road SQLite reads it by. A view's or a
  // trigger's body is refused once the batch has stored it, naming the object.
  for (const auto& schema : kTokenizerSchemas) {
    SCOPED_TRACE(schema);
    const std::string sql = std::string(kNotesSql) + std::string(kTemporaryTable) + ";\n" + schema + ";\n";
    const auto package = pack(scratch.path(), "refused" + std::to_string(++n), "1.0.0", {{"0001_init.sql", sql}});
    const std::string object = schema.find(" TRIGGER ") != std::string::npos ? " (trigger t_t)."
                               : schema.find(" VIEW ") != std::string::npos  ? " (view t_v)."
                                                                             : ".";
    // The rule quotes the name as the migration writes it.
    const std::string message = message_of(install(package));
    EXPECT_TRUE(ascii::equals_ignoring_case(message, failed + "không được gọi hàm fts3_tokenizer" + object)) << message;
  }
  // A common table named like the function calls nothing, in a statement or a view's body.
  const std::string cte = std::string(kNotesSql) +
                          "CREATE TABLE seen(x);\n"
                          "INSERT INTO seen WITH fts3_tokenizer(x) AS (SELECT 1) SELECT x FROM fts3_tokenizer;\n"
                          "CREATE VIEW cte AS WITH fts3_tokenizer(x) AS (SELECT 2) SELECT x FROM fts3_tokenizer;\n";
  const auto named = install(pack(scratch.path(), "cte", "1.0.0", {{"0001_init.sql", cte}}));
  ASSERT_TRUE(named.as_object().contains("result")) << json::to_string(named);
  const std::string cte_id(named.at("result").at("studio").at("id").as_string());
  EXPECT_EQ(store_cli(store_of(cte_id), "SELECT (SELECT x FROM seen) || (SELECT x FROM cte)"), "12");
  EXPECT_EQ(outcome_of(invoke(cte_id, "sql.all", "WITH fts3_tokenizer(x) AS (SELECT 3) SELECT x FROM fts3_tokenizer")),
            "completed");
  ASSERT_TRUE(wire->call("studio.uninstall", json::Object{{"id", cte_id}, {"keep_data", false}})
                  .as_object()
                  .contains("result"));
  EXPECT_EQ(wire->call("studio.list", json::Object{}).at("result").at("items").as_array().size(), 0u);
  EXPECT_FALSE(install_notes().empty());
  expect_runtime_lives();
}

// `--validate-studio` of packages whose migration the data stage refuses, each with the reason the
// install gives: the tokenizer, written outright or in an added column's CHECK; SQLite's own
// error; a NUL byte; a migration that outruns its (shortened) time. Exit status 1, the reason in
// the report and in its text form, and no scratch folder left.
TEST(StudioValidateSqlE2E, TheDataStageRefusesWithTheInstallsReason) {
  const std::string failed = "Trên kho trống: Migration 0001_init.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ";
  const std::string tokenizer = failed + "không được gọi hàm fts3_tokenizer.";
  const std::vector<std::array<std::string, 3>> cases = {
      {"the tokenizer", std::string(kTokenizerAttack), tokenizer},
      {"an added column's check", std::string(kAddedCheckAttack), tokenizer},
      {"after a TCL-style parameter", kHiddenCalls[0], tokenizer},
      {"SQLite's error", "CREATE TABLE notes(a);\nCREAT TABLE t3(a);\n", failed + "near \"CREAT\": syntax error."},
      {"a NUL byte", std::string("CREATE TABLE notes(a);\n\0DROP TABLE notes;\n", 42),
       failed + "văn bản không được chứa ký tự NUL (byte 0): SQLite bỏ qua mọi thứ sau ký tự đó."},
      {"a runaway", std::string(kRunawaySql),
       failed + "các migration của kho chưa chạy xong sau 2 giây nên đã bị dừng."},
  };
  TempDir scratch;
  int n = 0;
  for (const auto& [name, sql, problem] : cases) {
    SCOPED_TRACE(name);
    TempDir temp;
    const fs::path folder =
        studio_folder(scratch.path(), "case" + std::to_string(++n), "1.0.0", {{"0001_init.sql", sql}});
    RuntimeProcess program({"--validate-studio", folder.string()},
                           {"TMPDIR=" + temp.path().string(), "KOVRA_RUN_TEST_LIMITS=studio_migration_ms=2000"},
                           KOVRA_INSTALLED_RUNTIME);
    const auto line = program.read_line(120s);
    EXPECT_EQ(program.wait_exit(120s), 1) << program.stderr_text();
    ASSERT_TRUE(line);
    const auto report = json::parse(*line);
    ASSERT_TRUE(report);
    json::Value problems;
    for (const auto& group : report->at("groups").as_array()) {
      if (group.at("group") == json::Value("data")) problems = group.at("problems");
    }
    EXPECT_EQ(json::to_string(problems), json::to_string(json::Array{json::Value(problem)})) << *line;
    EXPECT_NE(program.stderr_text().find("\ndata: LỖI \u2014 " + problem + "\n"), std::string::npos)
        << program.stderr_text();
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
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
      // Bound arguments pass SQLite's own switch: the text is refused first, naming the function
      // as written.
      {"sql.all", "SELECT hex(FTS3_TOKENIZER(?)) AS p", {"simple"}, "not authorized to use function: FTS3_TOKENIZER"},
      {"sql.run", "SELECT fts3_tokenizer(?, ?)", {"evil", "AAAAAAAA"}, function},
      {"sql.run", "CREATE VIRTUAL TABLE t USING fts4(body)", {}, "not authorized"},
      {"sql.run", "CREATE VIRTUAL TABLE t USING rtree(id, x0, x1)", {}, "not authorized"},
      // SQLite would run the text before the NUL alone.
      {"sql.run", std::string("SELECT 1\0; DROP TABLE notes", 27), {}, "SQL không được chứa ký tự NUL (byte 0)."},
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

// The function from the schema a core writes and from the schema a store already holds (made by an
// older runtime, or restored from a backup of one), read where no authorizer runs: the issue's
// added-column CHECK with the address bound and read back, every other kind of schema expression
// in the main and the temporary schema. Each statement that writes one is refused with SQLite's
// words for the function, each that would run one fails, no tokenizer is registered (the old fts4
// table still tokenizes with "simple"), and the worker is the same process throughout.
TEST_F(StudioStoreSqlE2E, NoSchemaExpressionOfACoreOrOfItsStoreReachesTheTokenizer) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(store_cli(store_of(id),
                      "CREATE TABLE old_tb(n TEXT, p);"
                      "ALTER TABLE old_tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x');"
                      "CREATE TABLE old_tr(n TEXT);"
                      "ALTER TABLE old_tr ADD COLUMN c INTEGER CHECK (fts3_tokenizer(n) = CAST('AAAAAAAA' AS BLOB));"
                      "CREATE TABLE old_default(a, c DEFAULT (fts3_tokenizer('simple')));"
                      "CREATE TABLE old_log(x);"
                      "CREATE TRIGGER old_trigger AFTER INSERT ON old_log BEGIN "
                      "SELECT fts3_tokenizer(new.x, 'AAAAAAAA'); END;"
                      "CREATE VIEW old_view AS SELECT hex(fts3_tokenizer('simple')) AS p;"
                      "CREATE VIRTUAL TABLE legacy USING fts4(body, tokenize=simple);"),
            "");
  const std::string function = "not authorized to use function: fts3_tokenizer";
  const json::Array address{"evil", "AAAAAAAA"};
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "CREATE TABLE tb(n TEXT, p)")), "completed");
  const auto processes = sorted(processes_naming((data.path() / "studios" / id).string()));
  ASSERT_FALSE(processes.empty());
  EXPECT_EQ(outcome_of(invoke(id, "sql.run",
                              "ALTER TABLE tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x')")),
            function);
  EXPECT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO tb(n, p) VALUES(?, ?)", address)), "completed");
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "CREATE TABLE tr(n TEXT)")), "completed");
  const std::string read_back = "CHECK (fts3_tokenizer(n) = CAST('AAAAAAAA' AS BLOB))";
  EXPECT_EQ(outcome_of(invoke(id, "sql.run", "ALTER TABLE tr ADD COLUMN c INTEGER " + read_back)), function);
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", std::string(kTemporaryTable))), "completed");
  const std::string schema = store_cli(store_of(id), ".schema");
  for (const auto& sql : kTokenizerSchemas) {
    const std::string text = outcome_of(invoke(id, "sql.run", sql));
    EXPECT_EQ(ascii::to_lower(text), function) << sql;
  }
  EXPECT_EQ(store_cli(store_of(id), ".schema"), schema);

  // What the store held before: literal and bound arguments alike stop at the function.
  struct Inert {
    std::string sql;
    json::Array params;
  };
  const std::vector<Inert> held = {
      {"INSERT INTO old_tb(n, p) VALUES(?, ?)", address},
      {"INSERT INTO old_tb(n, p) VALUES('evil', 'AAAAAAAA')", {}},
      {"INSERT INTO old_tr(n) VALUES(?)", {"simple"}},
      {"INSERT INTO old_default(a) VALUES(1)", {}},
      {"INSERT INTO old_log(x) VALUES(?)", {"simple"}},
      {"SELECT p FROM old_view", {}},
  };
  for (const auto& c : held) {
    const auto reply = invoke(id, c.sql.starts_with("SELECT") ? "sql.all" : "sql.run", c.sql, c.params);
    const std::string text = outcome_of(reply);
    EXPECT_NE(text, "completed") << c.sql;
    EXPECT_NE(text.find("fts3_tokenizer"), std::string::npos) << c.sql << ": " << text;
  }
  EXPECT_EQ(store_cli(store_of(id), "SELECT (SELECT count(*) FROM old_tb) + (SELECT count(*) FROM old_tr) + "
                                    "(SELECT count(*) FROM old_default) + (SELECT count(*) FROM old_log)"),
            "0");
  ASSERT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO legacy(body) VALUES('native roads')")), "completed");
  const auto found = invoke(id, "sql.all", "SELECT body FROM legacy WHERE legacy MATCH 'roads'");
  ASSERT_EQ(outcome_of(found), "completed");
  EXPECT_EQ(json::to_string(found.at("result").at("data").at("structuredContent")), R"([{"body":"native roads"}])");
  EXPECT_EQ(sorted(processes_naming((data.path() / "studios" / id).string())), processes);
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
  EXPECT_EQ(store_cli(store_of(id), "SELECT name FROM pragma_table_info('notes') ORDER BY cid"),
            "id\nkovra_studio_body");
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
    const std::string refused = "Migration 0002_rename.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ";
    EXPECT_EQ(message_of(reply).rfind(refused, 0), 0u) << message_of(reply);
    EXPECT_EQ(store_cli(store_of(id), ".dump"), before);
  }
  Migrations alike = first;
  alike.emplace_back("0002_rename.sql", "ALTER TABLE notes RENAME TO kovra_studiox;\n");
  EXPECT_TRUE(install(pack(scratch.path(), "alike", "1.1.0", alike)).as_object().contains("result"));
  EXPECT_EQ(store_cli(store_of(id), "SELECT body FROM kovra_studiox"), "kept");
  EXPECT_EQ(store_cli(store_of(id), "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
}

// A table named as the function is no call of it: a package's migrations make it plain, then
// quoted, fill it, index it and point a reference at it; `--validate-studio` passes their data
// stage, the package installs, and its core writes the table.
TEST_F(StudioStoreSqlE2E, ATableNamedAsTheFunctionIsNoCall) {
  const Migrations migrations = {
      {"0001_init.sql", std::string(kNotesSql) +
                            "CREATE TABLE fts3_tokenizer(a);\nINSERT INTO fts3_tokenizer(a) VALUES(1);\n"},
      {"0002_quoted.sql",
       "DROP TABLE fts3_tokenizer;\nCREATE TABLE \"fts3_tokenizer\"(a UNIQUE);\n"
       "INSERT INTO fts3_tokenizer(a) VALUES(2);\nCREATE INDEX tokenizer_a ON [fts3_tokenizer] (a);\n"
       "CREATE TABLE uses(x REFERENCES fts3_tokenizer(a));\n"},
  };
  TempDir temp;
  RuntimeProcess validation({"--validate-studio", studio_folder(scratch.path(), "named", "1.0.0", migrations).string()},
                            {"TMPDIR=" + temp.path().string()}, KOVRA_INSTALLED_RUNTIME);
  ASSERT_TRUE(validation.read_line(120s));
  validation.wait_exit(120s);
  EXPECT_NE(validation.stderr_text().find("\ndata: đạt\n"), std::string::npos) << validation.stderr_text();

  const auto reply = install(pack(scratch.path(), "named", "1.0.0", migrations));
  ASSERT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
  const std::string id(reply.at("result").at("studio").at("id").as_string());
  EXPECT_EQ(outcome_of(invoke(id, "sql.run", "INSERT INTO fts3_tokenizer(a) VALUES(?)", {3})), "completed");
  EXPECT_EQ(store_cli(store_of(id), "SELECT a FROM fts3_tokenizer ORDER BY a"), "2\n3");
  EXPECT_EQ(store_level_of(store_of(id)), "2");
}

// A store that already holds a call in its schema (an added column's CHECK, a view's or a trigger's
// body, written by an older runtime or restored from a backup of one) takes no migration that
// leaves it there, whatever the migration's own text: the migration is refused with the rule naming
// the object that holds the call, and the store stays as it was. One that drops them installs.
TEST_F(StudioStoreSqlE2E, NoMigrationLeavesACallInTheStoresSchema) {
  const std::string id = install_notes();
  ASSERT_FALSE(id.empty());
  const Migrations first = {{"0001_init.sql", std::string(kNotesSql)}};
  const std::string refused = "Migration 0002_more.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: ";
  const std::string held = " có sẵn trong kho từ trước migration này gọi hàm fts3_tokenizer; cần một migration xóa "
                           "hay sửa nó.";
  struct Held {
    std::string sql;
    std::string object;
  };
  const std::vector<Held> cases = {
      {"CREATE TABLE old_tb(n TEXT, p);"
       "ALTER TABLE old_tb ADD COLUMN c INTEGER CHECK (typeof(fts3_tokenizer(n, p)) <> 'x');",
       "bảng old_tb"},
      {"CREATE VIEW old_tb AS SELECT hex(fts3_tokenizer('simple')) AS p;", "view old_tb"},
      {"CREATE TABLE old_tb(x); CREATE TRIGGER old_trigger AFTER INSERT ON old_tb BEGIN "
       "SELECT fts3_tokenizer(new.x, 'AAAAAAAA'); END;",
       "trigger old_trigger"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(store_cli(store_of(id), c.sql), "");
    const std::string before = store_cli(store_of(id), ".dump");
    Migrations kept = first;
    kept.emplace_back("0002_more.sql", "CREATE TABLE more(x);\n");
    EXPECT_EQ(message_of(install(pack(scratch.path(), "kept" + std::to_string(++n), "1.1.0", kept))),
              refused + c.object + held);
    EXPECT_EQ(store_cli(store_of(id), ".dump"), before);
    ASSERT_EQ(store_cli(store_of(id), "DROP " + std::string(c.object.starts_with("view") ? "VIEW" : "TABLE") +
                                          " old_tb;"),
              "");
  }
  ASSERT_EQ(store_cli(store_of(id), std::string(cases.front().sql)), "");
  Migrations dropped = first;
  dropped.emplace_back("0002_drop.sql", "DROP TABLE old_tb;\nCREATE TABLE more(x);\n");
  const auto reply = install(pack(scratch.path(), "dropped", "1.1.0", dropped));
  EXPECT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
  EXPECT_EQ(store_cli(store_of(id), "SELECT count(*) FROM sqlite_schema WHERE name IN ('old_tb', 'more')"), "1");
  EXPECT_EQ(store_level_of(store_of(id)), "2");
}

// The issue's seed: the notes table, then 100,000 INSERT statements of one line each (7.1 MB).
constexpr int kSeedRows = 100000;

std::string seed_sql() {
  std::string sql = "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL);\n";
  sql.reserve(sql.size() + static_cast<std::size_t>(kSeedRows) * 72);
  for (int i = 0; i < kSeedRows; ++i) {
    sql += "INSERT INTO notes(text) VALUES('seed row 0000001 with a little text');\n";
  }
  return sql;
}

// How long a step took, kept as the test's property (never judged: the benchmark times the seed
// beside SQLite's own run of the text).
class Took {
 public:
  explicit Took(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  ~Took() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    ::testing::Test::RecordProperty(name_, std::to_string(ms.count()));
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A Studio whose first migration seeds 100,000 rows, one statement each, on every road that runs
// it: `--validate-studio` passes its data stage, the install lands every row in the store its core
// reads, and the store put back at level 0 catches up at the next start. Each used to cost the
// square of the text, which the migrations' 30 s bound refused.
TEST_F(StudioStoreSqlE2E, AHundredThousandLineSeedRunsOnEveryRoad) {
  const Migrations seed = {{"0001_init.sql", seed_sql()}};
  {
    Took took("validate_ms");
    TempDir temp;
    RuntimeProcess validation({"--validate-studio", studio_folder(scratch.path(), "seed", "1.0.0", seed).string()},
                              {"TMPDIR=" + temp.path().string()}, KOVRA_INSTALLED_RUNTIME);
    ASSERT_TRUE(validation.read_line(120s));
    EXPECT_EQ(validation.wait_exit(120s), 0) << validation.stderr_text();
    EXPECT_NE(validation.stderr_text().find("\ndata: đạt\n"), std::string::npos) << validation.stderr_text();
  }
  std::string id;
  {
    Took took("install_ms");
    const auto reply = install(pack(scratch.path(), "seed", "1.0.0", seed));
    ASSERT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
    id = std::string(reply.at("result").at("studio").at("id").as_string());
  }
  EXPECT_EQ(store_cli(store_of(id), "SELECT count(*) FROM notes"), std::to_string(kSeedRows));

  // The core reads what the seed wrote.
  const auto counted = invoke(id, "sql.all", "SELECT count(*) AS n FROM notes");
  ASSERT_EQ(outcome_of(counted), "completed");
  EXPECT_EQ(json::to_string(counted.at("result").at("data").at("structuredContent")), R"([{"n":100000}])");

  // The store put back at level 0 by hand: the next start runs the seed again.
  wire.reset();
  ASSERT_EQ(store_cli(store_of(id), "DELETE FROM kovra_studio_migrations; DROP TABLE notes;"), "");
  {
    Took took("catch_up_ms");
    wire = std::make_unique<StudioCoreWire>(data.path(), std::vector<std::string>{"HOME=" + home.path().string()},
                                            KOVRA_INSTALLED_RUNTIME);
    ASSERT_TRUE(wire->initialised()) << (wire->init_reply ? json::to_string(*wire->init_reply) : "no reply");
  }
  EXPECT_EQ(store_level_of(store_of(id)), "1");
  EXPECT_EQ(store_cli(store_of(id), "SELECT count(*) FROM notes"), std::to_string(kSeedRows));
  expect_runtime_lives();
  const std::string log = ts::read_bytes(data.path() / "logs" / "runtime.log");
  EXPECT_NE(log.find(R"("event":"studio_store_caught_up")"), std::string::npos) << log;
}

// A draft whose migration registers the tokenizer, then one whose migration hides the added CHECK
// after a TCL-style parameter, each checked by the agent's studio_check in a run: the check answers
// a failed data stage with the rule, and the runtime goes on.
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

  // Each run's model asks for the check once, then answers.
  provider.otherwise([](const kovra::testing::RecordedRequest& request) {
    const std::string& body = request.body;
    if (has(body, "conversation_title")) {
      return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Studio\"})"}));
    }
    const std::string call_id = has(body, "Check my Studio again") ? "c_check2" : "c_check1";
    if (!call_output(body, call_id)) {
      return FakeReply::events(call_frames("resp_" + call_id, {ModelCall{call_id, "studio_check", json::Object{}}}));
    }
    return FakeReply::events(answer_frames("resp_done_" + call_id, {"Done."}));
  });
  int n = 0;
  for (const std::string& migration : {std::string(kTokenizerAttack), kHiddenCalls[0]}) {
    SCOPED_TRACE(migration);
    std::ofstream(root / "migrations" / "0002_evil.sql", std::ios::trunc) << migration;
    const std::string call_id = "c_check" + std::to_string(++n);
    auto params = RunSession::start_params(n == 1 ? "Check my Studio" : "Check my Studio again", uuid::v4());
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
        if (!output) output = call_output(sent.body, call_id);
      }
      if (!output) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(output) << "the model never got the check's answer";
    const std::string text = json::to_string(*output);
    EXPECT_NE(text.find(R"("passed":false)"), std::string::npos) << text;
    EXPECT_NE(text.find("Migration 0002_evil.sql của kho main lỗi; dữ liệu giữ nguyên."), std::string::npos)
        << text;
    EXPECT_NE(text.find("Lý do: không được gọi hàm fts3_tokenizer."), std::string::npos) << text;
  }

  const auto drafts = session.call("studio.drafts", json::Object{}).value_or(json::Value(nullptr));
  EXPECT_TRUE(drafts.is_object() && drafts.as_object().contains("result")) << json::to_string(drafts);
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(60s), 0);
}

}  // namespace
}  // namespace studio_store_sql
}  // namespace kovra::e2e
