// The statements of a turn run on the plans they were written for, on folders the installed
// program wrote through real turns that call tools (a write, a read, a command), each run's
// evidence note among their rows: a fresh one, one
// left as the build before the turn reads' indexes left it (this build's first open makes them
// after the rows), and one whose statistics SQLite gathered before more turns came. The program
// writes every statement it runs to a trace with SQLite's counters of its work (a test hook); the
// statements of two turns after a start are then planned again on the folder.
//
// Several partial indexes of the transcript serve a turn's conditions alike, and without
// statistics SQLite's planner may take the one holding every run's evidence note: the turn then
// reads and parses all of them. So the transcript's reads must use the indexes the table below
// names, no turn statement may walk a table that grows with the conversations, and a warm turn's
// statements may not do more work on a longer conversation than on a short one: what a run reads
// of its conversation's open work, among them, must not grow with the actions it did before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/earlier_schema.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace turn_plans {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// Turns of the short and of the long conversation (two messages each, and a run's evidence note).
// The short one has more than the twenty settled actions a run's recall lists as recent.
constexpr int kShortTurns = 32;
constexpr int kLongTurns = 64;

// The indexes of the transcript each of the turn's reads of it is written for, the statement found
// by a piece of its text. INTEGER PRIMARY KEY stands for a row found by its sequence.
struct Intended {
  std::string_view read;
  std::string_view text;
  std::set<std::string> indexes;
};

const std::vector<Intended>& intended() {
  static const std::vector<Intended> table = {
      {"the person's requests, a page",
       "WITH raw AS MATERIALIZED (SELECT t.sequence,t.run_id,t.payload FROM transcript t",
       {"transcript_request_rows", "transcript_request_large", "transcript_run"}},
      {"a page of history", "SELECT sequence, run_id, payload, kind FROM transcript INDEXED BY transcript_small_rows",
       {"transcript_small_rows", "transcript_large", "transcript_evidence"}},
      {"whether history follows the page", "SELECT EXISTS(SELECT 1 FROM transcript INDEXED BY",
       {"transcript_conversation_sequence", "transcript_evidence"}},
      {"the run's own request and inputs", "t.sequence IN (SELECT MIN(sequence) FROM transcript WHERE run_id=?2",
       {"transcript_conversation_sequence", "INTEGER PRIMARY KEY", "transcript_run"}},
      {"the run's first message", "FROM transcript WHERE run_id=?1 AND kind='message'", {"transcript_run"}},
      {"the history's marks", "SELECT (SELECT COALESCE(MAX(sequence),0) FROM transcript WHERE conversation_id=?1)",
       {"transcript_conversation_sequence"}},
      {"the transcript's end", "SELECT COALESCE(MAX(sequence),0) FROM transcript WHERE conversation_id=?1",
       {"transcript_conversation_sequence"}},
      {"the entries the history index reads", "SELECT sequence,run_id,payload FROM transcript WHERE conversation_id=?1",
       {"transcript_conversation_sequence"}},
      {"the history index's next scope", "SELECT s.scope FROM history_state s", {"transcript_conversation_sequence"}},
  };
  return table;
}

// Tables whose rows a turn's statement may walk whole: the schema's, and the history index's
// state, a row per conversation.
const std::set<std::string>& walkable() {
  static const std::set<std::string> tables = {"sqlite_master", "sqlite_sequence", "schema_migrations", "metadata",
                                               "history_state", "history_meta"};
  return tables;
}

// One statement's executions in a stretch of the trace, by its text: the most work one took.
struct Work {
  long long steps = 0;
  long long walked = 0;
};
using Statements = std::map<std::string, Work>;

// The state database's statements that ended in the trace between two of its sizes.
Statements traced(const std::filesystem::path& trace, std::uintmax_t from, std::uintmax_t to) {
  std::ifstream in(trace);
  in.seekg(static_cast<std::streamoff>(from));
  Statements out;
  std::string line;
  while (static_cast<std::uintmax_t>(in.tellg()) < to && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string file, steps, walked, sql;
    if (!std::getline(fields, file, '\t') || !std::getline(fields, steps, '\t') ||
        !std::getline(fields, walked, '\t') || !std::getline(fields, sql)) {
      continue;
    }
    if (file != "state.sqlite") continue;
    Work& work = out[sql];
    work.steps = std::max(work.steps, std::stoll(steps));
    work.walked = std::max(work.walked, std::stoll(walked));
  }
  return out;
}

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(file, failed);
  return failed ? 0 : size;
}

// The call of turn `n`, as a person's turns call tools, in a cycle of four: a write of one of three
// files, a read of it, a sandboxed command over it, another write of it. Three files, so that what
// the turns leave open stays the same as the conversation grows (the open writes of a conversation
// are one per file); a file's content is always the same, so a write after its first names the
// hash it replaces. Both lengths are multiples of four, so the turns traced at each call alike.
ModelCall turn_call(int n) {
  const std::string id = "call_" + std::to_string(n);
  const int file = n / 4 % 3;
  const std::string path = "note-" + std::to_string(file) + ".txt";
  const std::string content = "note " + std::to_string(file) + "\n";
  switch (n % 4) {
    case 1:
      return {id, "read", json::Object{{"path", path}}};
    case 2:
      return {id, "exec", json::Object{{"command", "cat " + path + "; ls | wc -l"}}};
    default: {
      const bool first = n % 4 == 0 && n < 12;
      const json::Value replaced = first ? json::Value(nullptr) : json::Value(sha256_hex(content));
      return {id, "write", json::Object{{"path", path}, {"expected_hash", replaced}, {"content", content}}};
    }
  }
}

// The conversation grown through the installed program, one turn at a time against the loopback
// provider, which answers every request at once: each turn's model calls a tool, then answers once
// the call's result came back.
class Conversation {
 public:
  explicit Conversation(const std::filesystem::path& data_dir, std::string conversation_id = {}, int turns = 0)
      : data_dir_(data_dir), conversation_id_(std::move(conversation_id)), turns_(turns) {
    std::filesystem::create_directories(workspace());
    provider_.otherwise([turn = turn_](const RecordedRequest& request) {
      if (request.body.find("concise semantic title") != std::string::npos) {
        return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Plans\"})"}));
      }
      const ModelCall call = turn_call(*turn);
      if (declared_tools(request.body).empty() || call_output(request.body, call.call_id)) {
        return FakeReply::events(answer_frames("resp_a", {"Answered."}));
      }
      return FakeReply::events(call_frames("resp_c", {call}));
    });
    provider_.forget_bodies();
  }

  // Starts the program on the folder, its statements traced to `trace` when one is given.
  bool start(const std::filesystem::path& trace = {}) {
    std::vector<std::string> env;
    if (!trace.empty()) env.push_back("KOVRA_TEST_SQL_TRACE=" + trace.string());
    session_.reset();
    session_ = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, env, installed_runtime_program(KOVRA_INSTALLED)),
        data_dir_, provider_);
    return session_->ready();
  }

  bool turn() {
    auto params = RunSession::shell_params("Question " + std::to_string(turns_), numbered_request(turns_ + 1),
                                           "scoped", workspace());
    if (!conversation_id_.empty()) params["conversation_id"] = conversation_id_;
    *turn_ = turns_;
    ++turns_;
    auto started = session_->start(params);
    if (!started) return false;
    conversation_id_ = text_of(started->at("conversation_id"));
    auto finished = session_->event_of(text_of(started->at("run_id")), "run.finished");
    return finished && finished->at("event").at("data").at("status") == json::Value("completed");
  }

  bool grow_to(int turns) {
    while (turns_ < turns) {
      if (!turn()) return false;
    }
    return true;
  }

  bool stop() {
    if (!session_) return true;
    session_->program().close_input();
    const auto status = session_->program().wait_exit(60s);
    session_.reset();
    return status == 0;
  }

  // The same conversation in a copy of the folder's state database (the program stopped).
  std::unique_ptr<Conversation> copied_to(const std::filesystem::path& data_dir) const {
    std::filesystem::create_directories(data_dir);
    std::filesystem::copy_file(data_dir_ / "state.sqlite", data_dir / "state.sqlite");
    auto copy = std::make_unique<Conversation>(data_dir, conversation_id_, turns_);
    std::filesystem::copy(workspace(), copy->workspace(), std::filesystem::copy_options::recursive);
    return copy;
  }

 private:
  // The files the turns work on, beside the folder (a copy of the folder works on its own).
  std::filesystem::path workspace() const {
    return data_dir_.parent_path() / (data_dir_.filename().string() + "-work");
  }

  std::filesystem::path data_dir_;
  std::shared_ptr<int> turn_ = std::make_shared<int>(0);
  FakeProvider provider_;
  std::unique_ptr<RunSession> session_;
  std::string conversation_id_;
  int turns_ = 0;
};

// What two turns after a start ran: both turns' statements, and the second's alone.
struct TwoTurns {
  Statements both;
  Statements second;
};

TwoTurns two_traced_turns(Conversation& conversation, const std::filesystem::path& trace) {
  TwoTurns out;
  std::filesystem::remove(trace);
  EXPECT_TRUE(conversation.start(trace));
  const auto before_first = size_of(trace);
  EXPECT_TRUE(conversation.turn());
  const auto before_second = size_of(trace);
  EXPECT_TRUE(conversation.turn());
  const auto after = size_of(trace);
  EXPECT_TRUE(conversation.stop());
  out.both = traced(trace, before_first, after);
  out.second = traced(trace, before_second, after);
  return out;
}

// The plan's lines of `sql` on the folder, or why it could not be planned.
std::vector<std::string> plan_of(const std::filesystem::path& data_dir, const std::string& sql) {
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  if (!db || !db->key(crypto::SecretBuffer(std::string(64, 'a')))) return {"the folder did not open"};
  auto stmt = db->prepare("EXPLAIN QUERY PLAN " + sql);
  if (!stmt) return {"no plan: " + stmt.error().message};
  std::vector<std::string> lines;
  for (;;) {
    auto row = stmt->step();
    if (!row) return {"no plan: " + row.error().message};
    if (!*row) return lines;
    lines.emplace_back(stmt->column_text(3));
  }
}

// What a plan line reads ("SCAN t", "SEARCH transcript USING INDEX ..."): the name the statement
// gives the table, whether the line walks it (a walk in an index's order too), and the index.
struct Access {
  bool walk = false;
  std::string name;
  std::string index;
};

std::optional<Access> access_of(std::string_view line) {
  Access out;
  if (line.rfind("SCAN ", 0) == 0) {
    out.walk = true;
  } else if (line.rfind("SEARCH ", 0) != 0) {
    return std::nullopt;
  }
  line.remove_prefix(line.find(' ') + 1);
  out.name = std::string(line.substr(0, line.find(' ')));
  if (const auto at = line.find("INDEX "); at != std::string_view::npos) {
    const auto index = line.substr(at + 6);
    out.index = std::string(index.substr(0, index.find(' ')));
  } else if (line.find("INTEGER PRIMARY KEY") != std::string_view::npos) {
    out.index = "INTEGER PRIMARY KEY";
  }
  return out;
}

// The folder's schema: its tables, and the indexes that hold only the rows of a condition.
struct Schema {
  std::set<std::string> tables;
  std::set<std::string> partial_indexes;
};

Schema schema_of(const std::filesystem::path& data_dir) {
  Schema out;
  for (const auto& name : stored_rows(data_dir, "SELECT name FROM sqlite_master WHERE type='table'")) {
    out.tables.insert(name);
  }
  for (const auto& name :
       stored_rows(data_dir, "SELECT name FROM sqlite_master WHERE type='index' AND sql LIKE '% WHERE %'")) {
    out.partial_indexes.insert(name);
  }
  return out;
}

// The table a statement's name for it stands for ("t" in "FROM transcript t"), or the name itself.
std::string table_named(const std::string& sql, const std::string& name, const Schema& schema) {
  if (schema.tables.count(name) != 0) return name;
  for (const auto& table : schema.tables) {
    for (const std::string& form : {table + " " + name + " ", table + " AS " + name + " ", table + " " + name + ","}) {
      if (sql.find(" " + form) != std::string::npos) return table;
    }
    if (sql.size() >= table.size() + name.size() + 1 &&
        sql.compare(sql.size() - table.size() - name.size() - 1, std::string::npos, table + " " + name) == 0) {
      return table;
    }
  }
  return name;
}

// Whether a statement may walk a table other than the transcript: not on a folder without
// statistics, as SQLite likes on one whose statistics call the table small.
enum class Walks { refused, as_planned };

// Each statement of the turns: its transcript reads by the indexes meant for them, and no walk of
// a table that grows with the conversations unless through an index of only the rows it wants.
void expect_intended_plans(const std::filesystem::path& data_dir, const Statements& statements,
                           std::string_view folder, Walks walks = Walks::refused) {
  SCOPED_TRACE(std::string(folder));
  const Schema schema = schema_of(data_dir);
  for (const auto& [sql, work] : statements) {
    const auto plan = plan_of(data_dir, sql);
    std::string shown;
    for (const auto& line : plan) shown += "\n  " + line;
    const Intended* meant = nullptr;
    for (const auto& row : intended()) {
      if (sql.find(row.text) != std::string::npos) meant = &row;
    }
    for (const auto& line : plan) {
      ASSERT_NE(line.rfind("no plan", 0), 0u) << sql << ": " << line;
      const auto access = access_of(line);
      if (!access) continue;
      const std::string table = table_named(sql, access->name, schema);
      if (schema.tables.count(table) == 0) continue;  // a view of the statement's own, json_each
      if (table != "transcript") {
        if (walks == Walks::as_planned) continue;
        EXPECT_TRUE(!access->walk || walkable().count(table) != 0 || schema.partial_indexes.count(access->index) != 0)
            << "a turn's statement walks " << table << ": " << sql << shown;
        continue;
      }
      if (meant == nullptr) {
        ADD_FAILURE() << "a turn's read of the transcript without an intended plan: " << sql << shown;
        break;
      }
      EXPECT_FALSE(access->walk) << meant->read << " walks the transcript:" << shown;
      EXPECT_EQ(meant->indexes.count(access->index), 1u)
          << meant->read << " reads the transcript by " << (access->index.empty() ? "its rows" : access->index) << ":"
          << shown;
    }
  }
}

// A warm turn's statements do the same work on the long conversation as on the short one: none of
// them reads rows the longer history adds. The request page reads its sixteen requests, the
// history page the rows since the turn before, whatever the length. KOVRA_TEST_SHOW_WORK prints
// each statement's steps at both lengths.
void expect_flat_work(const Statements& short_turn, const Statements& long_turn) {
  if (std::getenv("KOVRA_TEST_SHOW_WORK") != nullptr) {
    for (const auto& [sql, work] : long_turn) {
      const auto before = short_turn.find(sql);
      std::fprintf(stderr, "%8lld %8lld  %.150s\n", before == short_turn.end() ? -1LL : before->second.steps,
                   work.steps, sql.c_str());
    }
    for (const auto& [sql, work] : short_turn) {
      if (!long_turn.contains(sql)) std::fprintf(stderr, "%8lld %8d  %.150s\n", work.steps, -1, sql.c_str());
    }
  }
  // What a run reads of its conversation's open work, every turn and after every call: it must be
  // among what is compared.
  for (const std::string_view read : {"FROM actions a WHERE a.id IN (SELECT u.id FROM actions u INDEXED BY",
                                      "FROM conversation_actions c CROSS JOIN actions a",
                                      "FROM tool_invocations INDEXED BY invocations_unresolved"}) {
    const auto in = [read](const Statements& turn) {
      return std::any_of(turn.begin(), turn.end(),
                         [read](const auto& s) { return s.first.find(read) != std::string::npos; });
    };
    EXPECT_TRUE(in(short_turn) && in(long_turn)) << "a warm turn did not read its open work: " << read;
  }
  for (const auto& [sql, work] : long_turn) {
    const auto before = short_turn.find(sql);
    if (before == short_turn.end() || sql.find("history_") != std::string::npos) continue;
    EXPECT_LE(work.steps, before->second.steps + before->second.steps / 4 + 50)
        << "after " << kLongTurns << " turns, " << work.steps << " steps (" << before->second.steps << " after "
        << kShortTurns << "): " << sql;
  }
}

int evidence_notes(const std::filesystem::path& folder) {
  const auto rows = stored_rows(folder, "SELECT count(*) FROM transcript WHERE json_extract(payload,'$.role')="
                                        "'runtime_state' AND length(CAST(payload AS BLOB))>4096");
  return rows.empty() ? 0 : std::stoi(rows.front());
}

TEST(TurnPlans, TheTurnsStatementsReadWhatTheirIndexesWereMadeFor) {
  TempDir data;
  const auto trace = data.path() / "statements.trace";
  const auto folder = data.path() / "fresh";
  Conversation conversation(folder);
  ASSERT_TRUE(conversation.start());
  ASSERT_TRUE(conversation.grow_to(kShortTurns));
  ASSERT_TRUE(conversation.stop());
  const TwoTurns at_short = two_traced_turns(conversation, trace);
  ASSERT_TRUE(conversation.start());
  ASSERT_TRUE(conversation.grow_to(kLongTurns));
  ASSERT_TRUE(conversation.stop());
  // Each run's note of evidence is one of the large rows: the rows a wrong plan reads.
  ASSERT_GE(evidence_notes(folder), kLongTurns / 2);
  const TwoTurns at_long = two_traced_turns(conversation, trace);
  // Every call did what it was asked: the turns' actions are the person's, writes among them.
  EXPECT_EQ(stored_rows(folder, "SELECT count(*) FROM actions WHERE status='executed'"),
            std::vector<std::string>{std::to_string(kLongTurns + 2)});
  ASSERT_FALSE(at_long.both.empty());
  expect_intended_plans(folder, at_long.both, "fresh");
  expect_flat_work(at_short.second, at_long.second);

  // An earlier build's folder, opened by this one: the indexes come after the rows.
  const auto earlier = data.path() / "earlier";
  auto upgraded = conversation.copied_to(earlier);
  ASSERT_TRUE(as_earlier_build(earlier));
  const TwoTurns after_upgrade = two_traced_turns(*upgraded, trace);
  expect_intended_plans(earlier, after_upgrade.both, "upgraded");

  // Statistics gathered, then more turns than they know.
  const auto analysed = data.path() / "analysed";
  auto stale = conversation.copied_to(analysed);
  ASSERT_TRUE(change_stored(analysed, "ANALYZE"));
  ASSERT_TRUE(stale->start());
  ASSERT_TRUE(stale->grow_to(kLongTurns + 4));
  ASSERT_TRUE(stale->stop());
  const TwoTurns with_statistics = two_traced_turns(*stale, trace);
  // Statistics that call a table small let SQLite walk it, rightly; the transcript's reads keep
  // their indexes whatever they say.
  expect_intended_plans(analysed, with_statistics.both, "analysed", Walks::as_planned);
}

}  // namespace turn_plans
}  // namespace
}  // namespace kovra::e2e
