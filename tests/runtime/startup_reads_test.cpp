// A start reads what the stopped process left unsettled, not the history it kept: the open's
// repairs and start-up recovery step through no more rows of a long history, the person's runs and
// a helper's, than of a short one (a row read in a walk of a whole table or index, as SQLite counts
// them).

#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

// The rows each statement walked, by its text.
using Walks = std::map<std::string, long long>;

int count_walks(unsigned, void* context, void* statement, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  const int rows = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  if (rows > 0) (*static_cast<Walks*>(context))[sqlite3_sql(stmt)] += rows;
  return 0;
}

// `runs` settled and announced runs of one conversation, each with its message, a transcript
// entry and a settled tool call whose texts are long enough to spill onto pages of their own (a
// column after them is read only by walking those pages).
void write_history(Store::Locked& store, int runs) {
  auto& db = store.connection();
  const std::string long_text(6000, 'x');
  std::optional<std::string> conversation;
  for (int n = 0; n < runs; ++n) {
    RunOptions options;
    options.settings.model = "m";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto run = start_run(store, conversation, "req-" + std::to_string(n), "fp", "Plan the trip", options, {});
    ASSERT_TRUE(run) << run.error().message;
    conversation = run->conversation_id;
    auto call = db.prepare("INSERT INTO tool_invocations VALUES(?1, ?2, ?3, 'resp', ?1, 0, ?4, 'read_file', ?5, ?5, "
                           "'finished', ?5, ?4)");
    ASSERT_TRUE(call && call->bind_text(1, "call-" + std::to_string(n)) && call->bind_text(2, run->conversation_id) &&
                call->bind_text(3, run->run_id) && call->bind_int64(4, n) && call->bind_text(5, long_text) &&
                call->run());
    auto entry = db.prepare("INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) VALUES(?1, "
                            "?2, 'message', json_object('role','assistant','parts',json_array(json_object('kind',"
                            "'text','text',?3))), '2020-01-01T00:00:00.000Z')");
    ASSERT_TRUE(entry && entry->bind_text(1, run->conversation_id) && entry->bind_text(2, run->run_id) &&
                entry->bind_text(3, long_text) && entry->run());
    ASSERT_TRUE(finish_run(store, run->run_id, "completed"));
    ASSERT_TRUE(append_event(store, "run.finished", run->conversation_id, run->run_id,
                             json::parse(R"({"status":"completed"})").value()));
  }
}

// `runs` ended runs of one helper of the history's conversation, as the engine ends a helper's run
// (its status alone) and as a build that announced no helper's run left them: without
// `run.finished`.
void write_helper_runs(Store::Locked& store, int runs) {
  auto& db = store.connection();
  const auto parent = rows_of(db, "SELECT conversation_id, id FROM runs ORDER BY rowid LIMIT 1");
  ASSERT_EQ(parent.size(), 1u);
  const auto bar = parent[0].find('|');
  const std::string parent_conversation = parent[0].substr(0, bar);
  const std::string parent_run = parent[0].substr(bar + 1);
  std::optional<std::string> helper;
  for (int n = 0; n < runs; ++n) {
    RunOptions options;
    options.settings.model = "m";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto run = start_run(store, helper, "helper-req-" + std::to_string(n), "fp", "Count the files", options, {});
    ASSERT_TRUE(run) << run.error().message;
    if (!helper) {
      helper = run->conversation_id;
      auto link = db.prepare("INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, "
                             "name, kind, depth, state, created_at, scope) VALUES(?1, ?2, ?3, 'call-helper', "
                             "'counter', 'helper', 1, 'idle', 0, 'null')");
      ASSERT_TRUE(link && link->bind_text(1, *helper) && link->bind_text(2, parent_conversation) &&
                  link->bind_text(3, parent_run) && link->run());
    }
    ASSERT_TRUE(finish_run(store, run->run_id, "completed"));
  }
}

// The state database as the runtime opens it, with the history index's schema.
Store open_with_index(const std::filesystem::path& path) {
  auto store = program::open_state_database(path, key_text(kTestKey), {}, history_index::schema_hooks());
  if (!store) throw std::runtime_error("open failed: " + store.error().message);
  return std::move(store).value();
}

// What a start of the runtime reads in the state database of a history of `runs` runs and
// `helper_runs` runs of a helper: the repairs every open runs, start-up recovery, the calls left
// without a result and the device calls left open. The start measured is the second after the
// history was written: the first announces the helper's runs, as it would for a folder an older
// build left.
Walks start_up_walks(int runs, int helper_runs) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  {
    Store handle = open_with_index(path);
    auto store = lock_for_test(handle);
    write_history(store, runs);
    write_helper_runs(store, helper_runs);
  }
  {
    Store handle = open_with_index(path);
    auto store = lock_for_test(handle);
    EXPECT_TRUE(recover_at_startup(store));
    EXPECT_EQ(rows_of(store.connection(), "SELECT count(*) FROM runs r WHERE NOT EXISTS(SELECT 1 FROM "
                                          "runtime_events e WHERE e.run_id=r.id AND e.kind='run.finished')"),
              std::vector<std::string>{"0"});
  }
  Store handle = open_with_index(path);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  Walks walks;
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, count_walks, &walks);
  {
    auto tx = store.transaction();
    EXPECT_TRUE(tx && migrations::run(db, SCHEMA_VERSION, SCHEMA_VERSION, history_index::schema_hooks()) &&
                tx->commit());
  }
  EXPECT_TRUE(recover_at_startup(store));
  EXPECT_TRUE(invocations::unsettled_calls(db, std::nullopt));
  EXPECT_TRUE(device_tools::settle_interrupted(store));
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return walks;
}

// The walks of the schema's own tables are the same in both; a conversation's rows are walked
// once each (the open's check for conversations without a transcript), so the history here is one
// conversation's and one helper's, as a long one is.
TEST(StartupReads, AStartWalksNoMoreOfALongHistoryThanOfAShortOne) {
  Walks short_history = start_up_walks(3, 10);
  for (const auto& [statement, rows] : start_up_walks(60, 1000)) {
    EXPECT_LE(rows, short_history[statement])
        << "after 60 runs and 1000 of a helper, " << rows << " rows walked by " << statement;
  }
}

}  // namespace
}  // namespace kovra::runtime::store
