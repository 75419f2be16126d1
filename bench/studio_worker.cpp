// The Studio worker over its own pipes: cold start (spawn to the initialize reply), a trivial
// action's round trip, a 10k-row `all`, a cached against an uncached statement, and the malloc
// budget's cost on a JSON-heavy action (the same action on a worker built without the budget).

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "e2e/runtime_process.hpp"

namespace bench_studio_worker {
namespace {

using kovra::e2e::RuntimeProcess;
using kovra::e2e::TempDir;

// The script each worker loads. `rows.all` returns just the length, so the reply stays small and
// the rows never cross the pipe. Both statement actions add up i+1 for i from 0 to 999 and return
// 500500, so they differ in how the SQL text is made: a bound parameter keeps it constant, while
// splicing i in gives 1000 texts. `json.heavy` returns 100000, from 20 rounds of 5000 objects.
constexpr std::string_view kCore = R"js(var __kovraStudioModule={default:{factory:s=>({
 "count.inc":{title:"t",effect:"read",run:()=>(globalThis.n=(globalThis.n||0)+1)},
 "rows.all":{title:"t",effect:"read",run:()=>s.stores.main.all("SELECT id, name, score FROM t").length},
 "stmt.cached":{title:"t",effect:"read",run:()=>{let x=0;for(let i=0;i<1000;i++)x+=s.stores.main.get("SELECT ?+1 AS v",[i]).v;return x}},
 "stmt.uncached":{title:"t",effect:"read",run:()=>{let x=0;for(let i=0;i<1000;i++)x+=s.stores.main.get("SELECT "+i+"+1 AS v").v;return x}},
 "json.heavy":{title:"t",effect:"read",run:()=>{let n=0;for(let r=0;r<20;r++){const a=[];for(let i=0;i<5000;i++)a.push({id:i,name:"item "+i,tags:["a","b",String(i)]});n+=JSON.parse(JSON.stringify(a)).length}return n}}
})}};)js";

struct Fixture {
  TempDir dir;
  std::string core;
  std::string stores;

  Fixture() {
    core = (dir.path() / "core.js").string();
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before a worker reads it.
    std::ofstream(core) << kCore;
    auto db = dir.path() / "main.sqlite";
    // The key `main` must match the `s.stores.main` that the script's actions use.
    stores = R"(KOVRA_STUDIO_STORES={"main":{"kind":"sqlite","path":")" + db.string() + R"("}})";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // The recursive query counts i from 1 to 10000 and makes one row of each: i = 3 gives 'name 3'
    // and 1.5.
    sqlite3_exec(h,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<10000) "
                 "INSERT INTO t SELECT i, 'name ' || i, i * 0.5 FROM c;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
};

// Built on the first call and shared by every benchmark here; the actions only read the table, so
// the order of the benchmarks doesn't change its rows.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The id can stay 1 because `round_trips` reads each reply before it writes the next request.
std::string call(std::string_view action) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(action) + R"("}})";
}

// One worker serves all iterations, so its spawn and shutdown fall outside the timed loop and
// `count.inc` keeps counting up in the same process.
void round_trips(benchmark::State& state, const char* program, std::string_view action) {
  auto& f = fixture();
  RuntimeProcess worker({f.core}, {f.stores}, program);
  for (auto _ : state) {
    worker.write_line(call(action));
    auto reply = worker.read_line();
    // This is a plain text match, so the worker must write the field without a space after the
    // colon.
    if (!reply || reply->find("\"isError\":false") == std::string::npos) {
      state.SkipWithError("the action failed");
      break;
    }
  }
  worker.close_input();
  (void)worker.wait_exit();
}

void BM_WorkerColdStart(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    RuntimeProcess worker({f.core}, {f.stores}, KOVRA_STUDIO_WORKER_PROGRAM);
    worker.write_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    if (!worker.read_line()) state.SkipWithError("no initialize reply");
    // Shutdown is kept out of the figure, which ends at the initialize reply.
    state.PauseTiming();
    worker.close_input();
    (void)worker.wait_exit();
    state.ResumeTiming();
  }
}
// The work happens in a child process, which this process's CPU time would miss, hence real time.
BENCHMARK(BM_WorkerColdStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrivialActionRoundTrip(benchmark::State& state) {
  round_trips(state, KOVRA_STUDIO_WORKER_PROGRAM, "count.inc");
}
BENCHMARK(BM_TrivialActionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AllTenThousandRows(benchmark::State& state) { round_trips(state, KOVRA_STUDIO_WORKER_PROGRAM, "rows.all"); }
BENCHMARK(BM_AllTenThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1000 statements per action: the same text (one compile), or a new text each time.
void BM_CachedStatements(benchmark::State& state) { round_trips(state, KOVRA_STUDIO_WORKER_PROGRAM, "stmt.cached"); }
BENCHMARK(BM_CachedStatements)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_UncachedStatements(benchmark::State& state) {
  round_trips(state, KOVRA_STUDIO_WORKER_PROGRAM, "stmt.uncached");
}
BENCHMARK(BM_UncachedStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonHeavyWithBudget(benchmark::State& state) { round_trips(state, KOVRA_STUDIO_WORKER_PROGRAM, "json.heavy"); }
BENCHMARK(BM_JsonHeavyWithBudget)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_JsonHeavyWithoutBudget(benchmark::State& state) {
  round_trips(state, KOVRA_STUDIO_WORKER_UNBUDGETED_PROGRAM, "json.heavy");
}
BENCHMARK(BM_JsonHeavyWithoutBudget)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_studio_worker
