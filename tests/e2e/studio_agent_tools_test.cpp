// The agent's Studio tools in real runs of the installed runtime: the loopback provider scripts
// the model's calls of `studio_data_query`, `studio_data_schema` and `studio_settings_update` on a
// Studio installed from a package of ours (its native core running, its store holding 500 rows
// and a full-text table), and the runtime answers what the query rules, the grant and the task's
// mode decide, leaving the store as it was (and refusing it once the core put a link in its
// place).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/project_wire.hpp"
#include "e2e/run_session.hpp"
#include "e2e/studio_core_wire.hpp"
#include "e2e/worker_memory.hpp"
#include "support/fake_provider.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using Clock = std::chrono::steady_clock;

// A Studio with the page core, one SQLite store `main` (its `items` hold 500 rows) and one setting.
std::string manifest(const std::string& id) {
  return R"({"contract":1,"id":")" + id +
         R"(","name":{"en":"Ledger","vi":"Sổ"},"version":"1.0.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"locales":["vi","en"],)"
         R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
         R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],)"
         R"("settings":[{"type":"number","key":"size","title":{"vi":"Cỡ","en":"Size"},"default":12,"minimum":8,)"
         R"("maximum":32,"step":2}]})";
}

constexpr std::string_view kMigration =
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT NOT NULL);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
    "INSERT INTO items(id,title) SELECT i, 'item '||i FROM n;\n"
    "CREATE VIRTUAL TABLE docs USING fts5(title, body);\n"
    "INSERT INTO docs VALUES('hello', 'the world'), ('bye', 'the moon');\n";

fs::path pack(const fs::path& scratch, const std::string& id, std::string_view migration = kMigration) {
  const fs::path folder = scratch / id;
  auto files = ts::minimal_studio(manifest(id));
  files.emplace("migrations/main/0001_init.sql", std::string(migration));
  files.emplace("core/linux-x86_64/core", ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  ts::write_folder(folder, files);
  const fs::path file = scratch / (id + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

// A client request id of its own for each run.
std::string request_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "6f1c2d3e-4b5a-4c6d-8e7f-%012d", n);
  return text;
}

// What a run ended with: the outputs the model was sent, by call id, and when each call finished.
struct Ran {
  std::string run_id;
  std::string status;
  std::map<std::string, json::Value> outputs;
  std::map<std::string, Clock::time_point> finished_at;
};

class StudioAgentToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env = runtime_env;
    env.push_back("HOME=" + home.path().string());
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, env, KOVRA_INSTALLED_RUNTIME), data.path(),
        provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(
        call("account.session", json::Object{{"identity", "person@example.com"}}).as_object().contains("result"));
    granted = install("com.example.ledger");
    other = install("com.example.other");
    ASSERT_FALSE(granted.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(
        call("studio.trust.set", json::Object{{"id", granted}, {"trusted", true}}).as_object().contains("result"));
    const auto tools = call("studio.tools", json::Object{{"id", granted}});
    ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
    agent_tool_ids = result_of(tools).at("agent_tool_ids").as_array();
    ASSERT_FALSE(agent_tool_ids.empty());
  }

  json::Value call(std::string_view method, json::Value params) {
    return session->call(method, std::move(params)).value_or(json::Value(nullptr));
  }

  std::string install(const std::string& id, std::string_view migration = kMigration) {
    const auto installed =
        call("studio.package.install", json::Object{{"path", pack(scratch.path(), id, migration).string()}});
    if (!installed.as_object().contains("result")) {
      ADD_FAILURE() << json::to_string(installed);
      return {};
    }
    return std::string(result_of(installed).at("studio").at("id").as_string());
  }

  fs::path store_file(const std::string& install) const {
    return data.path() / "studios" / install / "data" / "stores" / "main.sqlite";
  }

  // Starts a run under `mode` whose model asks for each batch of calls in turn, then answers; waits
  // for its end (and for the conversation's title, so no reply is left for the next run).
  // `between` runs when the model is asked for batch i (from the second on), before it answers.
  Ran run(const std::string& mode, const std::vector<std::vector<ModelCall>>& batches,
          const std::function<void(const json::Object& started)>& while_running = {},
          const std::function<void(std::size_t batch)>& between = {}) {
    const std::size_t before = provider.requests().size();
    for (std::size_t i = 0; i < batches.size(); ++i) {
      auto reply = FakeReply::events(call_frames("resp_" + std::to_string(i), batches[i]));
      if (i == 0 || !between) {
        provider.push(std::move(reply));
        continue;
      }
      provider.push([between, i, reply](const kovra::testing::RecordedRequest&) {
        between(i);
        return reply;
      });
    }
    provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
    provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Ledger\"})"})));
    auto params = RunSession::start_params("Look into the ledger", request_id(++runs));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = mode;
    params["permissions"].as_object()["mcp_tools"] = agent_tool_ids;
    Ran ran;
    const auto started = session->start(params);
    if (!started) {
      ADD_FAILURE() << session->program().stderr_text();
      return ran;
    }
    ran.run_id = std::string(started->at("run_id").as_string());
    if (while_running) while_running(*started);
    const auto finished = session->read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      if (event == nullptr || event->at("run_id") != json::Value(ran.run_id)) return false;
      if (event->at("kind") == json::Value("tool.finished")) {
        ran.finished_at[std::string(event->at("data").at("call_id").as_string())] = Clock::now();
      }
      return event->at("kind") == json::Value("run.finished");
    }, 60s);
    if (!finished) {
      ADD_FAILURE() << session->program().stderr_text();
      return ran;
    }
    ran.status = std::string(finished->at("event").at("data").at("status").as_string());
    for (int i = 0; i < 400 && provider.requests().size() < before + batches.size() + 2; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    for (const auto& sent : provider.requests()) {
      for (const auto& batch : batches) {
        for (const auto& asked : batch) {
          if (auto output = call_output(sent.body, asked.call_id)) ran.outputs[asked.call_id] = *output;
        }
      }
    }
    return ran;
  }

  // One scoped run of the cases' calls, then `studio_data_schema` of `store` as "c_describe".
  Ran run_then_describe(const std::string& store, const std::vector<std::pair<ModelCall, std::string>>& cases) {
    std::vector<ModelCall> calls;
    for (const auto& c : cases) calls.push_back(c.first);
    calls.push_back(ModelCall{"c_describe", "studio_data_schema", json::Object{{"store", store}}});
    return run("scoped", {calls});
  }

  // Added to the runtime's environment.
  std::vector<std::string> runtime_env;
  FakeProvider provider;
  TempDir data;
  TempDir scratch;
  TempDir home;
  std::unique_ptr<RunSession> session;
  std::string granted;
  std::string other;
  json::Array agent_tool_ids;
  int runs = 0;
};

// The processes of the Studio workers' store jobs (their sandboxes and themselves) among the
// descendants of `ancestor`.
// A file of /proc, empty when its process is gone (also mid-read: any process on the machine may
// end while it is read, which a stream would throw for).
std::string proc_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<int> store_job_processes(int ancestor) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = proc_text(entry.path() / "cmdline");
    if (args.find("kovra-studio-worker") == std::string::npos || args.find("--store-job") == std::string::npos) {
      continue;
    }
    for (int pid = std::stoi(name); pid > 1;) {
      const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
      const auto close = text.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      int parent = 0;
      rest >> state >> parent;
      if (parent == ancestor) {
        found.push_back(std::stoi(name));
        break;
      }
      pid = parent;
    }
  }
  return found;
}

int store_job_workers(int ancestor) { return static_cast<int>(store_job_processes(ancestor).size()); }

// Whether the process has died (gone, or a zombie its parent has not reaped yet).
bool dead(int pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// What a data call answered: "rows=N truncated=B", or the refusal's code and text.
std::string answered(const json::Value& output) {
  const auto* data = output.as_object().if_contains("data");
  const auto& fields = data != nullptr && data->is_object() ? data->as_object() : output.as_object();
  if (const auto* rows = fields.if_contains("rows"); rows != nullptr && fields.contains("truncated")) {
    return "rows=" + std::to_string(rows->as_array().size()) + " truncated=" +
           (fields.at("truncated").as_bool() ? "true" : "false");
  }
  std::string out = fields.contains("code") ? std::string(fields.at("code").as_string()) : "?";
  if (const auto* error = fields.if_contains("error"); error != nullptr && error->is_string()) {
    out += " / " + std::string(error->as_string());
  }
  if (const auto* reason = fields.if_contains("reason"); reason != nullptr && reason->is_string()) {
    out += " / " + std::string(reason->as_string());
  }
  return out;
}

ModelCall query(const std::string& id, const std::string& store, const std::string& sql,
                std::optional<int> limit = std::nullopt) {
  json::Object arguments{{"store", store}, {"sql", sql}};
  if (limit) arguments["limit"] = *limit;
  return ModelCall{id, "studio_data_query", std::move(arguments)};
}

TEST_F(StudioAgentToolsE2E, DataToolsReadTheGrantedStoreAndRefuseAllElse) {
  const std::string store = granted + ":main";
  const fs::path attached = scratch.path() / "made.sqlite";
  const auto before = ts::read_bytes(store_file(granted));
  struct Case {
    ModelCall call;
    std::string expect;  // prefix of answered()
  };
  const std::vector<Case> cases = {
      {query("c_bare", "notes", "SELECT 1"), "studio_store_unknown / studio_store_unknown"},
      {query("c_cap", store, "SELECT * FROM items", 1000), "rows=200 truncated=true"},
      {query("c_default", store, "SELECT * FROM items"), "rows=50 truncated=true"},
      {query("c_delete", store, "DELETE FROM items"), "studio_query_not_read_only / studio_query_not_read_only"},
      {query("c_meta", store, "SELECT * FROM kovra_studio_meta"),
       "studio_query_internal_table / studio_query_internal_table"},
      {query("c_schema", store, "SELECT * FROM sqlite_schema"),
       "studio_query_internal_table / studio_query_internal_table"},
      {query("c_attach", store, "ATTACH '" + attached.string() + "' AS x"),
       "studio_query_not_read_only / studio_query_not_read_only"},
      {query("c_big", store, "SELECT zeroblob(1000000000)"), "studio_query_invalid / studio_query_invalid: "},
      {query("c_other", other + ":main", "SELECT * FROM items"),
       "studio_store_not_granted / Task permission denied"},
  };
  std::vector<ModelCall> quick;
  for (const auto& c : cases) quick.push_back(c.call);
  quick.push_back(ModelCall{"c_describe", "studio_data_schema", json::Object{{"store", store}}});
  const std::vector<ModelCall> runaway = {query(
      "c_runaway", store, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n")};
  // One call of a function whose cost grows with its arguments: no progress check runs inside it.
  const std::vector<ModelCall> like = {
      query("c_like", store, "SELECT printf('%.*c', 600000, 'a') LIKE '%' || printf('%.*c', 49998, 'a') || 'b'")};
  const std::vector<ModelCall> instr = {
      query("c_instr", store, "SELECT instr(printf('%.*c', 60000000, 'a'), printf('%.*c', 60000, 'a') || 'b')")};
  const auto ran = run("scoped", {quick, runaway, like, instr});
  ASSERT_EQ(ran.status, "completed");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.call_id);
    ASSERT_TRUE(ran.outputs.contains(c.call.call_id));
    EXPECT_EQ(answered(ran.outputs.at(c.call.call_id)).substr(0, c.expect.size()), c.expect)
        << json::to_string(ran.outputs.at(c.call.call_id));
  }
  EXPECT_FALSE(fs::exists(attached));
  ASSERT_TRUE(ran.outputs.contains("c_runaway"));
  EXPECT_EQ(answered(ran.outputs.at("c_runaway")), "studio_query_timeout / studio_query_timeout")
      << json::to_string(ran.outputs.at("c_runaway"));
  // The runaway query was the only work between the first batch's last answer and its own: only
  // its 3 s limit ends an endless query.
  const auto waited = ran.finished_at.at("c_runaway") - ran.finished_at.at("c_describe");
  EXPECT_TRUE(ended_by_limit(waited, 3s));
  // Each single call after it is ended at the same limit, a second past it at most.
  std::string before_call = "c_runaway";
  for (const std::string call : {"c_like", "c_instr"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(ran.outputs.contains(call));
    EXPECT_EQ(answered(ran.outputs.at(call)), "studio_query_timeout / studio_query_timeout")
        << json::to_string(ran.outputs.at(call));
    const auto took = ran.finished_at.at(call) - ran.finished_at.at(before_call);
    EXPECT_TRUE(ended_by_limit(took, 3s));
    EXPECT_LT(took, 3s + 5s);
    before_call = call;
  }

  // The schema lists the Studio's own tables with their counts, none of the runtime's.
  ASSERT_TRUE(ran.outputs.contains("c_describe"));
  const auto& description = ran.outputs.at("c_describe").at("data");
  std::vector<std::string> tables;
  for (const auto& table : description.at("tables").as_array()) {
    tables.push_back(std::string(table.at("name").as_string()) + "=" + json::to_string(table.at("rows")));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"docs=2", "items=500", "notes=0"}));
  EXPECT_EQ(description.at("schema_version"), json::Value(1));
  EXPECT_EQ(ts::read_bytes(store_file(granted)), before);

  // The two tools are offered once the run has the Studio, each naming its stores.
  const auto declared = declared_tools(provider.requests().front().body);
  EXPECT_NE(std::find(declared.begin(), declared.end(), "studio_data_query"), declared.end());
  EXPECT_NE(std::find(declared.begin(), declared.end(), "studio_data_schema"), declared.end());
  EXPECT_NE(std::find(declared.begin(), declared.end(), "studio_settings_update"), declared.end());

  // A link the core put where its store was is refused like an unreadable store, its target unread.
  const fs::path file = store_file(granted);
  const fs::path elsewhere = scratch.path() / "elsewhere.sqlite";
  fs::copy_file(file, elsewhere);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  const auto linked = run("scoped", {{query("c_link", store, "SELECT * FROM items")}});
  ASSERT_TRUE(linked.outputs.contains("c_link"));
  EXPECT_EQ(answered(linked.outputs.at("c_link")), "sqlite / unable to open database file");
  EXPECT_TRUE(fs::is_symlink(file));
}

// The store's full-text table: a count, a search, its ranking and highlights answer their rows;
// a write to it or to its own tables stays refused; the schema names it by its module and lists
// none of its own tables.
TEST_F(StudioAgentToolsE2E, TheAgentReadsAFullTextTable) {
  const std::string store = granted + ":main";
  const auto before = ts::read_bytes(store_file(granted));
  const std::vector<std::pair<ModelCall, std::string>> cases = {
      {query("c_count", store, "SELECT count(*) AS n FROM docs"), R"([[2]])"},
      {query("c_match", store, "SELECT title FROM docs WHERE docs MATCH 'hello'"), R"([["hello"]])"},
      {query("c_rank", store,
             "SELECT highlight(docs, 1, '[', ']') AS h, bm25(docs) < 0 AS ranked FROM docs WHERE docs MATCH 'the' "
             "ORDER BY rank, title"),
       R"([["[the] moon",1],["[the] world",1]])"},
      {query("c_write", store, "INSERT INTO docs VALUES('x', 'y')"),
       "studio_query_not_read_only / studio_query_not_read_only"},
      {query("c_optimize", store, "INSERT INTO docs(docs) VALUES('optimize')"),
       "studio_query_not_read_only / studio_query_not_read_only"},
      {query("c_shadow", store, "DELETE FROM docs_data"),
       "studio_query_invalid / studio_query_invalid: table docs_data may not be modified"},
  };
  const auto ran = run_then_describe(store, cases);
  ASSERT_EQ(ran.status, "completed");
  for (const auto& [asked, expected] : cases) {
    SCOPED_TRACE(asked.call_id);
    ASSERT_TRUE(ran.outputs.contains(asked.call_id));
    const auto& output = ran.outputs.at(asked.call_id);
    const auto* data = output.as_object().if_contains("data");
    const bool rows = data != nullptr && data->is_object() && data->as_object().contains("rows");
    EXPECT_EQ(rows ? json::to_string(data->at("rows")) : answered(output), expected) << json::to_string(output);
  }
  ASSERT_TRUE(ran.outputs.contains("c_describe"));
  std::vector<std::string> tables;
  for (const auto& table : ran.outputs.at("c_describe").at("data").at("tables").as_array()) {
    std::string columns;
    for (const auto& column : table.at("columns").as_array()) {
      columns += " " + std::string(column.at("name").as_string());
    }
    tables.push_back(std::string(table.at("name").as_string()) + ":" + std::string(table.at("kind").as_string()) +
                     columns);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"docs:fts5 title body", "items:table id title", "notes:table id body"}));
  EXPECT_EQ(ts::read_bytes(store_file(granted)), before);
}

// The full-text table damaged outside the Studio (its version row changed in the store file): the
// agent still reads the rest of the store and its schema; what reaches the table fails naming it.
TEST_F(StudioAgentToolsE2E, ADamagedFullTextTableStopsOnlyWhatReachesIt) {
  const std::string store = granted + ":main";
  const auto damaged = ts::capture_program(
      {"/usr/bin/sqlite3", store_file(granted).string(), "UPDATE docs_config SET v = 99 WHERE k = 'version'"});
  ASSERT_EQ(damaged.status, 0) << damaged.out;
  const std::string reason = "invalid fts5 file format (found 99, expected 4) - run 'rebuild'";
  const std::vector<std::pair<ModelCall, std::string>> cases = {
      {query("c_count", store, "SELECT count(*) AS n FROM items"), "rows=1 truncated=false"},
      {query("c_docs", store, "SELECT title FROM docs"),
       "studio_query_invalid / studio_query_invalid: the full-text table docs cannot be read: " + reason},
      {query("c_match", store, "SELECT title FROM docs WHERE docs MATCH 'hello'"),
       "studio_query_invalid / studio_query_invalid: the full-text table docs cannot be read: " + reason},
  };
  const auto ran = run_then_describe(store, cases);
  ASSERT_EQ(ran.status, "completed");
  for (const auto& [asked, expected] : cases) {
    SCOPED_TRACE(asked.call_id);
    ASSERT_TRUE(ran.outputs.contains(asked.call_id));
    EXPECT_EQ(answered(ran.outputs.at(asked.call_id)), expected) << json::to_string(ran.outputs.at(asked.call_id));
  }
  ASSERT_TRUE(ran.outputs.contains("c_describe"));
  const auto* described = ran.outputs.at("c_describe").as_object().if_contains("data");
  ASSERT_TRUE(described != nullptr && described->is_object()) << json::to_string(ran.outputs.at("c_describe"));
  std::vector<std::string> tables;
  for (const auto& table : described->at("tables").as_array()) {
    const auto* error = table.as_object().if_contains("error");
    tables.push_back(std::string(table.at("name").as_string()) + "=" + json::to_string(table.at("rows")) +
                     (error != nullptr ? " " + std::string(error->as_string()) : ""));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"docs=null " + reason, "items=500", "notes=0"}));
}

// A table of 1,900 columns whose names take 8,000 characters each, and one row whose every value
// is 2,000 characters that JSON writes as six bytes each: together some 38 MB of answer. What the
// runtime takes of an answer is bounded whatever the query reads (its peak resident size grows by
// at most 100 MiB): names that alone pass the answer's bound refuse the query with the reason; a
// row that would pass it is left out; many narrow rows stop at the size budget. The answers too
// large to show the model inline reach it as the stored output's preview and reference.
// The child a run's first query left for its next one is killed from outside while it waits: the
// next query starts another and answers its rows.
TEST_F(StudioAgentToolsE2E, AKeptQueryChildThatDiedIsReplaced) {
  const std::string store = granted + ":main";
  const int pid = session->program().pid();
  std::size_t killed = 0;
  const auto kill_kept = [&](std::size_t) {
    const auto kept = store_job_processes(pid);
    killed = kept.size();
    for (const int process : kept) ::kill(process, SIGKILL);
    for (const int process : kept) {
      for (int i = 0; i < 2000 && !dead(process); ++i) std::this_thread::sleep_for(5ms);
    }
  };
  const auto ran = run("scoped", {{query("c_first", store, "SELECT count(*) FROM items")},
                                  {query("c_second", store, "SELECT id FROM items WHERE id <= 3")}},
                       {}, kill_kept);
  ASSERT_EQ(ran.status, "completed");
  EXPECT_GT(killed, 0u);
  EXPECT_EQ(answered(ran.outputs.at("c_first")), "rows=1 truncated=false");
  EXPECT_EQ(answered(ran.outputs.at("c_second")), "rows=3 truncated=false");
  EXPECT_EQ(store_job_workers(pid), 0);
}

// The runtime's peak is read as the program's own: a sanitized build's quarantine of freed blocks
// would otherwise count every block the run ever freed, up to its 256 MiB.
class StudioQueryAnswerE2E : public StudioAgentToolsE2E {
 protected:
  StudioQueryAnswerE2E() { runtime_env = {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1"}; }
};

TEST_F(StudioQueryAnswerE2E, AQueryAnswerStaysWithinTheRuntimesBound) {
  constexpr int kColumns = 1900;
  const std::string value = "printf('%.*c', 2000, char(1))";
  std::string named = "CREATE TABLE wide(";
  std::string shortly = "CREATE TABLE wide_short(";
  std::string values;
  std::string short_names = "[";
  for (int c = 0; c < kColumns; ++c) {
    const std::string number = std::to_string(c);
    named += (c > 0 ? ", \"c" : "\"c") + number + std::string(8000 - 1 - number.size(), 'x') + "\" TEXT";
    shortly += (c > 0 ? ", c" : "c") + number + " TEXT";
    short_names += (c > 0 ? ",\"c" : "\"c") + number + "\"";
    values += (c > 0 ? ", " : "") + value;
  }
  short_names += "]";
  const std::string migration = named + ");\n" + shortly + ");\nINSERT INTO wide VALUES(" + values +
                                ");\nINSERT INTO wide_short VALUES(" + values + ");\n";
  const std::string wide = install("com.example.wide", migration);
  ASSERT_FALSE(wide.empty());
  ASSERT_TRUE(call("studio.trust.set", json::Object{{"id", wide}, {"trusted", true}}).as_object().contains("result"));
  const auto tools = call("studio.tools", json::Object{{"id", wide}});
  ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
  agent_tool_ids = result_of(tools).at("agent_tool_ids").as_array();
  const std::string store = wide + ":main";

  const std::vector<ModelCall> calls = {
      query("c_wide", store, "SELECT * FROM wide"),
      query("c_row", store, "SELECT * FROM wide_short"),
      query("c_narrow", store,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
            "SELECT " + value + " AS v FROM n",
            200),
      query("c_count", store, "SELECT count(*) AS n FROM wide"),
  };
  const int pid = session->program().pid();
  // A first run sets up what every later run shares (its pools, its threads' heaps): the rise below
  // is the queries' and their run's own.
  run("scoped", {{query("c_warm", store, "SELECT 1")}});
  // The peak is set back to what the runtime holds now, so that only the run's own rise counts.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  const std::size_t before = status_bytes(pid, "VmHWM").value_or(0);
  ASSERT_GT(before, 0u);
  const auto ran = run("scoped", {calls});
  ASSERT_EQ(ran.status, "completed");
  EXPECT_LE(status_bytes(pid, "VmHWM").value_or(0), before + (std::size_t{100} << 20));
  // The child the run's queries shared ended with the run.
  EXPECT_EQ(store_job_workers(pid), 0);

  for (const auto& c : calls) ASSERT_TRUE(ran.outputs.contains(c.call_id)) << c.call_id;
  EXPECT_EQ(answered(ran.outputs.at("c_wide")),
            "studio_query_invalid / studio_query_invalid: the names of the answer's 1900 columns take more than "
            "1048576 bytes; select fewer columns, or name them shorter with AS");
  EXPECT_EQ(answered(ran.outputs.at("c_count")), "rows=1 truncated=false");
  EXPECT_EQ(ran.outputs.at("c_count").at("data").at("rows"), (json::Array{json::Array{1}}));
  // The names and no row: one value alone takes 12,002 bytes.
  EXPECT_EQ(answered(ran.outputs.at("c_row")), "rows=0 truncated=true");
  EXPECT_EQ(json::to_string(ran.outputs.at("c_row").at("data").at("columns")), short_names);
  // The narrow rows up to the first past the 64 KiB budget, six of them: too large to show inline,
  // the model is shown the preview and the reference of the stored answer, whose size says what it
  // holds.
  const auto& narrow = ran.outputs.at("c_narrow").as_object();
  ASSERT_TRUE(narrow.contains("output_ref")) << json::to_string(ran.outputs.at("c_narrow")).substr(0, 2000);
  const auto narrow_chars = narrow.at("total_chars").to_number<std::size_t>();
  EXPECT_GT(narrow_chars, 6u * 12003);
  EXPECT_LT(narrow_chars, 7u * 12003);
  EXPECT_NE(narrow.at("excerpt").as_string().find("\"columns\":[\"v\"],\"rows\":[[\"\\u0001"), std::string::npos);
}

TEST_F(StudioAgentToolsE2E, SettingsChangeFollowsTheTasksMode) {
  const auto change = [&](const std::string& id, json::Value size) {
    return ModelCall{id, "studio_settings_update",
                     json::Object{{"studio", granted}, {"values", json::Object{{"size", std::move(size)}}}}};
  };
  const auto stored_size = [&] {
    const auto listed = call("studio.settings.get", json::Object{{"id", granted}});
    return listed.at("result").at("values").at("size").to_number<double>();
  };
  const auto changed_events = [&] {
    std::vector<json::Object> out;
    for (const auto& event : session->events_seen()) {
      if (event.at("kind") == json::Value("studio.settings.changed")) out.push_back(event);
    }
    return out;
  };

  auto ran = run("read_only", {{change("c_ro", 16)}});
  EXPECT_EQ(answered(ran.outputs.at("c_ro")), "tool_denied / Task permission denied");
  EXPECT_EQ(stored_size(), 12.0);

  // Refused before the mode counts: values the declarations refuse, and a Studio the grant does not
  // reach even under full access.
  const ModelCall ungranted{"c_ungranted", "studio_settings_update",
                            json::Object{{"studio", other}, {"values", json::Object{{"size", 16}}}}};
  ran = run("full_access", {{change("c_bad", 9), ungranted}});
  EXPECT_EQ(answered(ran.outputs.at("c_ungranted")), "tool_denied / Task permission denied");
  EXPECT_EQ(answered(ran.outputs.at("c_bad")),
            "studio_settings_invalid / studio_settings_invalid: Cỡ phải theo bước 2.");
  EXPECT_TRUE(changed_events().empty());

  ran = run("scoped", {{change("c_scoped", 16)}});
  EXPECT_EQ(ran.outputs.at("c_scoped").at("outcome"), json::Value("succeeded"))
      << json::to_string(ran.outputs.at("c_scoped"));
  ASSERT_EQ(changed_events().size(), 1u);
  EXPECT_EQ(changed_events()[0].at("data").at("caller"), json::Value("agent"));

  // Under a supervised task the person is asked, with the Studio's name, and nothing changes first.
  std::optional<json::Value> asked;
  ran = run("supervised", {{change("c_supervised", 20)}}, [&](const json::Object& started) {
    const std::string run_id(started.at("run_id").as_string());
    ASSERT_TRUE(session->event_of(run_id, "approval.required")) << session->program().stderr_text();
    EXPECT_EQ(changed_events().size(), 1u);
    EXPECT_EQ(stored_size(), 16.0);
    const auto execution = call("conversation.execution", json::Object{{"id", started.at("conversation_id")}});
    asked = execution.at("result").at("approval");
    ASSERT_TRUE(asked->is_object()) << json::to_string(execution);
    EXPECT_NE(json::to_string(*asked).find("\"Sổ\""), std::string::npos) << json::to_string(*asked);
    const auto resolved = call("approval.resolve", json::Object{{"approval_id", asked->at("id")},
                                                                {"approved", true},
                                                                {"remember", nullptr}});
    EXPECT_TRUE(resolved.as_object().contains("result")) << json::to_string(resolved);
  });
  EXPECT_EQ(ran.outputs.at("c_supervised").at("outcome"), json::Value("succeeded"))
      << json::to_string(ran.outputs.at("c_supervised"));
  ASSERT_EQ(changed_events().size(), 2u);
  EXPECT_EQ(changed_events()[1].at("data").at("caller"), json::Value("agent"));
  EXPECT_EQ(changed_events()[1].at("data").at("values").at("size").to_number<double>(), 20.0);
  EXPECT_EQ(stored_size(), 20.0);
}

}  // namespace
}  // namespace kovra::e2e
