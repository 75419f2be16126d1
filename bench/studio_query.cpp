// The agent's read-only query on a Studio store: a page of 200 rows (open, authorizer, prepare,
// steps and the conversion of every value), and how far past the 3 s deadline a runaway query
// ends, which says how coarse the progress check every 1000 instructions is. The store is made
// once, the runaway measured once.

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_support.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_query.hpp"

namespace bench_studio_query {
namespace {

using namespace kovra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A store whose `items` hold 500 rows of a few columns, as a Studio's own table would.
fs::path make_store(const fs::path& data) {
  const fs::path store = studio_stores::store_path(data, "main");
  fs::create_directories(store.parent_path());
  auto db = sqlite::Database::open(store.string());
  bench::check(static_cast<bool>(db), "open store");
  bench::check(static_cast<bool>(db->exec(
                   "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT, price REAL, data BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                   "INSERT INTO items SELECT i, 'item number '||i, i*1.25, randomblob(32) FROM n;")),
               "fill store");
  return store;
}

void BM_Query200Rows(benchmark::State& state) {
  bench::Folder scratch;
  const fs::path store = make_store(scratch.path());
  for (auto _ : state) {
    auto rows = studio_stores::query(store, "SELECT * FROM items", 200);
    bench::check(rows && rows->at("rows").as_array().size() == 200, "query");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Query200Rows)->Unit(benchmark::kMillisecond);

void BM_RunawayOverrun(benchmark::State& state) {
  bench::Folder scratch;
  const fs::path store = make_store(scratch.path());
  double overrun_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto ended = studio_stores::query(
        store, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n", 50);
    bench::check(!ended && ended.error().code == studio_stores::kQueryTimeout, "timeout");
    const auto past = Clock::now() - start - studio_stores::kQueryDeadline;
    overrun_ms = std::chrono::duration<double, std::milli>(past).count();
  }
  state.counters["past_deadline_ms"] = overrun_ms;
}
BENCHMARK(BM_RunawayOverrun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_studio_query
