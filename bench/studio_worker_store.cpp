// The Studio worker's store calls at the library level, without the engine: a query answering
// 10,000 rows as one JSON text (linear in the rows, the JSON dominating), and one statement
// served from the connection's cache against texts that miss it on every call (17 texts in turn
// through the 16 places, so each call compiles its statement again).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kovra/base/json.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace bench_studio_worker_store {
namespace {

using namespace kovra;
namespace host = kovra::studio_worker_host;

constexpr int kRows = 10000;
constexpr const char* kLookup = "SELECT id, title, count, score FROM notes WHERE id = ?";

std::string quoted(std::string_view text) { return json::to_string(json::Value(json::String(text))); }

std::string call(host::StoreMap& stores, std::string_view mode, std::string_view sql, std::string_view params) {
  auto answer = host::sql_call(stores, "\"main\"", quoted(mode), quoted(sql), params);
  bench::check(static_cast<bool>(answer), "sql call");
  return std::move(answer).value();
}

// A store of `kRows` notes with a short title, an integer and a real each.
void fill(host::StoreMap& stores, const bench::Folder& scratch) {
  bench::check(static_cast<bool>(host::open_store(stores, "main", (scratch.path() / "main.sqlite").string(), nullptr)),
               "open store");
  call(stores, "run", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, count INTEGER, score REAL)", "[]");
  call(stores, "run", "BEGIN IMMEDIATE", "[]");
  for (int i = 1; i <= kRows; ++i) {
    const std::string params = "[\"Ghi chú số " + std::to_string(i) + "\"," + std::to_string(i * 7) + "," +
                               std::to_string(i) + ".25]";
    call(stores, "run", "INSERT INTO notes(title, count, score) VALUES (?, ?, ?)", params);
  }
  call(stores, "run", "COMMIT", "[]");
}

void BM_WorkerAll10kRows(benchmark::State& state) {
  bench::Folder scratch;
  host::StoreMap stores;
  fill(stores, scratch);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string rows = call(stores, "all", "SELECT * FROM notes", "[]");
    bytes = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WorkerStatementCached(benchmark::State& state) {
  bench::Folder scratch;
  host::StoreMap stores;
  fill(stores, scratch);
  int id = 0;
  for (auto _ : state) {
    const std::string row = call(stores, "all", kLookup, "[" + std::to_string(id++ % kRows + 1) + "]");
    benchmark::DoNotOptimize(row.data());
  }
}

void BM_WorkerStatementUncached(benchmark::State& state) {
  bench::Folder scratch;
  host::StoreMap stores;
  fill(stores, scratch);
  // Seventeen texts of the same statement: least recently used first, each one is gone from the
  // 16 places by the time it comes round again.
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= host::kStatementCacheSize; ++n)
    texts.push_back(std::string(kLookup) + " -- " + std::to_string(n));
  int id = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string& text = texts[turn++ % texts.size()];
    const std::string row = call(stores, "all", text, "[" + std::to_string(id++ % kRows + 1) + "]");
    benchmark::DoNotOptimize(row.data());
  }
}

}  // namespace

BENCHMARK(BM_WorkerAll10kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerStatementCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerStatementUncached)->Unit(benchmark::kMicrosecond);

}  // namespace bench_studio_worker_store
