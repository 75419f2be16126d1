// A backup of a 1 GiB Studio store through SQLite's online backup (256 pages a step, 5 ms apart),
// alone and while another connection writes to the store without pause, as a Studio core would.
// An online backup starts over whenever another connection writes to its source, so the second
// case measures how long the backup is starved: the writer writes for a fixed time and stops, and
// the counters say how long the backup took, whether it failed, and how many writes went in. The store is
// made at bench time (random rows, so pages do not compress) and removed afterwards.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "bench_support.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace bench_studio_backup {
namespace {

using namespace kovra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::int64_t kStoreBytes = bench::sized(std::int64_t{1} << 30, std::int64_t{128} << 20);
constexpr std::int64_t kRowBytes = 64 * 1024;
const auto kWriterRuns = bench::sized(std::chrono::seconds(20), std::chrono::seconds(3));

// <folder>/stores/notes.sqlite with about 1 GiB of random rows.
fs::path make_store(const fs::path& data) {
  const fs::path store = studio_stores::store_path(data, "notes");
  fs::create_directories(store.parent_path());
  auto db = sqlite::Database::open(store.string());
  bench::check(static_cast<bool>(db), "open store");
  bench::check(static_cast<bool>(db->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                                          "CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB);"
                                          "BEGIN;")),
               "create table");
  auto insert = db->prepare("INSERT INTO notes(body) VALUES(randomblob(?1))");
  bench::check(static_cast<bool>(insert), "prepare insert");
  for (std::int64_t written = 0; written < kStoreBytes; written += kRowBytes) {
    bench::check(static_cast<bool>(insert->bind_int64(1, kRowBytes)), "bind");
    bench::check(static_cast<bool>(insert->run()), "insert");
    insert->reset();
  }
  insert = sqlite::Statement();
  bench::check(static_cast<bool>(db->exec("COMMIT; PRAGMA journal_mode=DELETE;")), "commit");
  return store;
}

// Seconds the backup took; `failed` says whether it ended in an error instead (its text printed).
double backup_seconds(const fs::path& store, const fs::path& backups, bool& failed) {
  const auto start = Clock::now();
  auto made = studio_stores::create_backup(store, backups, "notes", studio_stores::BackupKind::manual);
  failed = !made || !made->has_value();
  if (!made) std::fprintf(stderr, "backup failed: %s\n", made.error().message.c_str());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StudioBackup1GiBAlone(benchmark::State& state) {
  bench::Folder scratch;
  const fs::path store = make_store(scratch.path() / "data");
  double seconds = 0;
  bool failed = false;
  for (auto _ : state) {
    seconds = backup_seconds(store, scratch.path() / "backups", failed);
    bench::check(!failed, "backup");
    state.SetIterationTime(seconds);
  }
  state.counters["backup_s"] = seconds;
  state.counters["MiB_per_s"] = static_cast<double>(fs::file_size(store)) / (1 << 20) / seconds;
}

void BM_StudioBackup1GiBWhileWriting(benchmark::State& state) {
  bench::Folder scratch;
  const fs::path store = make_store(scratch.path() / "data");
  double seconds = 0;
  bool failed = false;
  std::int64_t writes = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> count{0};
    std::thread writer([&] {
      auto db = studio_stores::open_store(store, studio_stores::StoreOpen::read_write_create);
      bench::check(static_cast<bool>(db), "writer open");
      auto insert = db->prepare("INSERT INTO notes(body) VALUES(randomblob(64))");
      bench::check(static_cast<bool>(insert), "writer prepare");
      const auto until = Clock::now() + kWriterRuns;
      while (!stop && Clock::now() < until) {
        if (insert->run()) ++count;
        insert->reset();
      }
    });
    seconds = backup_seconds(store, scratch.path() / "backups", failed);
    stop = true;
    writer.join();
    writes = count;
    state.SetIterationTime(seconds);
  }
  state.counters["backup_s"] = seconds;
  state.counters["writer_s"] = std::chrono::duration<double>(kWriterRuns).count();
  state.counters["writes"] = static_cast<double>(writes);
  // A writer that never lets go keeps the backup's read lock from being granted: the step's busy
  // time-out runs out and the backup fails with "database is locked" rather than waiting forever.
  state.counters["failed"] = failed ? 1 : 0;
}

BENCHMARK(BM_StudioBackup1GiBAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StudioBackup1GiBWhileWriting)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_studio_backup
