// Start-up recovery over a database of 10,000 finished runs (each with its messages, transcript
// entries and events) and 10 runs left running with a half-written answer, on the encrypted state
// database. Each iteration recovers a fresh copy; only the recovery is timed (aim: under 100 ms).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "kovra/base/crypto.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/store.hpp"

#include "bench_support.hpp"
#include "../tests/runtime/store_lock.hpp"

namespace bench_state_startup_recovery {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;

namespace store = kovra::runtime::store;
namespace fs = std::filesystem;

// Prepares one source database up front, then gives each iteration its own copy to open, lock and
// recover, so every pass starts with the same ten running rows. The guard taken from the store is
// what recover_at_startup works through. Every set-up step goes through check, and the recovered
// count is checked as well, so a figure stands for a recovery that did its whole job.
fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "kovra-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer; afterwards pattern holds the real folder's path.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

// Serves both the source and its copies: a copied file opens only with the key it was written
// with, and build creates no tables itself, so its schema comes from the migrate option.
store::Store open(const fs::path& path) {
  store::OpenOptions options;
  options.migrate = store::migrations::migrate();
  auto opened = store::Store::open(path, kovra::crypto::SecretBuffer(kKey), std::move(options));
  check(static_cast<bool>(opened), "open");
  return std::move(opened).value();
}

// The database the benchmark copies: 10,000 completed runs and 10 interrupted mid-answer.
void build(const fs::path& path) {
  store::Store s = open(path);
  auto guard = lock_for_test(s);
  auto& db = guard.connection();
  // The series reaches 10010 and only i > 10000 is 'running', which leaves r10001 to r10010 as the
  // ten to recover. Conversation ids wrap at 500: r500 belongs to c0 and r501 to c1, so each run
  // finds its conversation among the 500 inserted first. The later inserts select from runs and
  // therefore must follow it.
  check(static_cast<bool>(db.exec(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10010)
INSERT INTO conversations(id, title, created_at, updated_at)
  SELECT 'c' || (i % 500), 'Conversation', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00' FROM n
  WHERE i <= 500;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10010)
INSERT INTO runs SELECT 'r' || i, 'c' || (i % 500), 'q' || i, 'f',
  CASE WHEN i > 10000 THEN 'running' ELSE 'completed' END, 'p', 'm', NULL, '2026-12-01T00:00:00+00:00' FROM n;
INSERT INTO messages SELECT 'm' || id, conversation_id, 'user', 'Please summarise the quarterly report', created_at FROM runs;
INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at)
  SELECT conversation_id, id, 'message', '{"role":"user","parts":[{"kind":"text","text":"Please summarise"}]}',
  created_at FROM runs;
INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at)
  SELECT 'e' || id, conversation_id, id, 'run.finished', '{"status":"completed"}', created_at FROM runs;
INSERT INTO model_streams SELECT 's' || id, id, conversation_id, 'A partial answer that was cut off', created_at
  FROM runs WHERE status='running';
COMMIT;
)sql")),
        "rows");
}

void StartupRecovery(benchmark::State& state) {
  const fs::path source_folder = temp_folder();
  build(source_folder / "state.sqlite");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = temp_folder();
    fs::copy_file(source_folder / "state.sqlite", folder / "state.sqlite");
    {
      // The inner scope destroys the guard, then the store, before remove_all deletes the folder
      // under them.
      store::Store s = open(folder / "state.sqlite");
      auto guard = lock_for_test(s);
      store::RecoveryOptions options;
      state.ResumeTiming();
      // A clock of its own, read right around the call, keeps the cost of pausing and resuming the
      // benchmark's timer out of recovery_ms.
      const auto start = std::chrono::steady_clock::now();
      auto recovered = store::recover_at_startup(guard, options);
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.PauseTiming();
      check(recovered && *recovered == 10, "recovery");
    }
    fs::remove_all(folder);
    // The timer has to be running again here, because the next iteration begins by pausing it.
    state.ResumeTiming();
  }
  fs::remove_all(source_folder);
  // The total is in seconds: 0.4 s over five iterations reports 80 ms.
  state.counters["recovery_ms"] = 1000.0 * total / static_cast<double>(state.iterations());
}
BENCHMARK(StartupRecovery)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_state_startup_recovery
