// History search over a long indexed conversation: 3,000 entries of a few hundred characters, a
// common word that matches every entry (so the candidate limit and the hit rendering are reached)
// and a rare one; the first page of a new search, and a later page read through its cursor. Aim:
// a new search well inside its 3 s budget.

#include <chrono>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "kovra/agent_history/history_search.hpp"
#include "kovra/agent_history/index_schema.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/sqlite.hpp"

namespace bench_history_search {
namespace {

namespace history = kovra::agent_history;
using kovra::json::Value;

constexpr int kEntries = 3000;

// The product's search budget. The test command's short runs (a sanitized build on a loaded
// machine) can outlast it with the common word, and they only have to go through every step.
history::query::SearchTimes times() {
  history::query::SearchTimes out;
  out.budget = kovra::bench::sized(out.budget, std::chrono::milliseconds(std::chrono::minutes(2)));
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

kovra::sqlite::Database indexed_conversation() {
  auto opened = kovra::sqlite::Database::open(":memory:");
  check(opened.has_value(), "open");
  auto db = std::move(*opened);
  check(db.exec("CREATE TABLE runs(id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,status TEXT NOT NULL);"
                "CREATE TABLE transcript(sequence INTEGER PRIMARY KEY AUTOINCREMENT,conversation_id TEXT NOT NULL,"
                "run_id TEXT NOT NULL,kind TEXT NOT NULL DEFAULT 'message',payload TEXT NOT NULL);"
                "CREATE TABLE tool_invocations(id INTEGER PRIMARY KEY,conversation_id TEXT NOT NULL,run_id TEXT NOT "
                "NULL,call_id TEXT NOT NULL,tool TEXT NOT NULL,result_sequence INTEGER);"
                "CREATE TABLE tool_outputs(id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,run_id TEXT NOT NULL "
                "DEFAULT '',payload TEXT NOT NULL);"
                "INSERT INTO runs VALUES('run-1','c','completed');")
            .has_value(),
        "tables");
  check(history::index::initialize(db, history::IndexLayout::desktop).has_value(), "index");
  check(db.exec("BEGIN").has_value(), "begin");
  for (int i = 0; i < kEntries; ++i) {
    std::string text = "entry " + std::to_string(i) + " harbour";
    for (int w = 0; w < 40; ++w) text += " word" + std::to_string((i * 7 + w) % 500);
    if (i % 97 == 0) text += " lighthouse";
    check(db.exec("INSERT INTO transcript(conversation_id,run_id,payload) VALUES('c','run-1','{\"role\":\"user\","
                  "\"parts\":[{\"kind\":\"text\",\"text\":\"" + text + "\"}]}')")
              .has_value(),
          "entry");
  }
  check(db.exec("COMMIT").has_value(), "commit");
  for (;;) {
    auto status = history::index::reconcile(db, history::IndexLayout::desktop, "c", {});
    check(status.has_value(), "reconcile");
    if (status->at("complete").as_bool()) break;
  }
  return db;
}

void search(benchmark::State& state, const char* arguments) {
  auto db = indexed_conversation();
  const auto request = *kovra::json::parse(arguments);
  for (auto _ : state) {
    // A new epoch every time, so that nothing is served from an earlier frozen result.
    check(db.exec("UPDATE history_state SET epoch=epoch+1 WHERE scope='c'").has_value(), "epoch");
    auto reply = history::query::search(db, history::IndexLayout::desktop, "c", request, {}, times());
    check(reply.has_value(), "search");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_NewSearchCommonWord(benchmark::State& state) { search(state, R"({"query":"harbour"})"); }
void BM_NewSearchRareWord(benchmark::State& state) { search(state, R"({"query":"lighthouse"})"); }

void BM_CursorPage(benchmark::State& state) {
  auto db = indexed_conversation();
  auto arguments = kovra::json::parse(R"({"query":"harbour"})")->as_object();
  auto first = history::query::search(db, history::IndexLayout::desktop, "c", Value(arguments), {}, times());
  check(first.has_value(), "first page");
  arguments["cursor"] = first->at("next_cursor");
  const Value next(arguments);
  for (auto _ : state) {
    auto reply = history::query::search(db, history::IndexLayout::desktop, "c", next, {}, times());
    check(reply.has_value(), "cursor page");
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_NewSearchCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewSearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_history_search
