// The cost of encryption: the same workload on plain SQLite and on the encrypted database, both
// with the state database's connection settings, alternately in one run. Each benchmark reports
// the best time of each side and their ratio (encrypted / plain; the aim is at most 1.15).
//
//   workload:         on one long-lived connection, as the runtime uses its store: 100,000 inserts
//                     (rows and their full-text index) in transactions of 1,000, then 100,000 point
//                     reads, then an FTS5 query over the 100,000 rows; a ratio per phase and in all
//   row_insert:       100,000 inserts of plain rows (no full-text index, whose cost would hide the
//                     cipher's) in transactions of 1,000 on a fresh database
//   cold_point_read:  100,000 point reads on a freshly opened connection (every page it needs is
//                     read from the file, and decrypted, once)
//   cold_fts5_query:  the FTS5 query on a freshly opened connection

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

#include "bench_support.hpp"

namespace bench_encrypted_store {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;

using kovra::sqlite::Database;
using Clock = std::chrono::steady_clock;

// Quick: a fifth of the rows, in as many transactions of kBatch.
const int kRows = kovra::bench::sized(100'000, 20'000);
constexpr int kBatch = 1'000;
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                              "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
                              "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whiskey", "xray"};

using kovra::bench::Folder;

std::filesystem::path db_file(const Folder& folder, bool encrypted) {
  return folder.path() / (encrypted ? "encrypted.sqlite" : "plain.sqlite");
}

Database open_db(const std::filesystem::path& path, bool encrypted) {
  auto db = Database::open(path.string());
  check(static_cast<bool>(db), "open");
  if (encrypted) check(static_cast<bool>(db->key(kovra::crypto::SecretBuffer(kKey))), "key");
  check(static_cast<bool>(kovra::runtime::store::configure_connection(*db)), "configure");
  return std::move(db).value();
}

std::string body_of(std::mt19937& rng) {
  std::string body;
  for (int w = 0; w < 12; ++w) {
    if (w != 0) body += ' ';
    body += kWords[rng() % std::size(kWords)];
  }
  return body;
}

void insert_rows(Database& db, bool with_fts) {
  check(static_cast<bool>(db.exec("CREATE TABLE IF NOT EXISTS docs(id INTEGER PRIMARY KEY, title TEXT NOT NULL, "
                                   "body TEXT NOT NULL)")),
        "create");
  if (with_fts)
    check(static_cast<bool>(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5(body)")), "fts");
  auto insert = db.prepare("INSERT INTO docs(title, body) VALUES(?1, ?2)");
  auto insert_fts = db.prepare(with_fts ? "INSERT INTO docs_fts(rowid, body) VALUES(?1, ?2)" : "SELECT 1");
  check(insert && insert_fts, "prepare");
  std::mt19937 rng(42);
  for (int done = 0; done < kRows; done += kBatch) {
    check(static_cast<bool>(db.exec("BEGIN")), "begin");
    for (int i = 0; i < kBatch; ++i) {
      const std::string body = body_of(rng);
      check(static_cast<bool>(insert->bind_text(1, "document " + std::to_string(done + i))), "bind");
      check(static_cast<bool>(insert->bind_text(2, body)), "bind");
      check(static_cast<bool>(insert->run()), "insert");
      insert->reset();
      if (with_fts) {
        check(static_cast<bool>(insert_fts->bind_int64(1, db.last_insert_rowid())), "bind");
        check(static_cast<bool>(insert_fts->bind_text(2, body)), "bind");
        check(static_cast<bool>(insert_fts->run()), "insert");
        insert_fts->reset();
      }
    }
    check(static_cast<bool>(db.exec("COMMIT")), "commit");
  }
}

// Both databases filled once per process for the read benchmarks.
const Folder& filled() {
  static const Folder folder;
  static const bool done = [] {
    for (const bool encrypted : {false, true}) {
      Database db = open_db(db_file(folder, encrypted), encrypted);
      insert_rows(db, true);
      check(static_cast<bool>(db.close()), "close");
    }
    return true;
  }();
  (void)done;
  return folder;
}

// Times are the best of the iterations (the least disturbed by other work on the machine); both
// sides run alternately, so they see the same conditions.
void report(benchmark::State& state, double plain_s, double encrypted_s) {
  state.counters["plain_ms"] = plain_s * 1000;
  state.counters["encrypted_ms"] = encrypted_s * 1000;
  state.counters["ratio"] = encrypted_s / plain_s;
}

template <class Work>
void compare(benchmark::State& state, Work work) {
  double best[2] = {1e300, 1e300};
  for (auto _ : state) {
    for (const int enc : {0, 1}) {
      const double seconds = work(enc == 1);
      best[enc] = std::min(best[enc], seconds);
      if (enc == 1) state.SetIterationTime(seconds);
    }
  }
  report(state, best[0], best[1]);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double point_reads(Database& db) {
  auto select = db.prepare("SELECT title, body FROM docs WHERE id = ?1");
  check(static_cast<bool>(select), "prepare");
  std::mt19937 rng(7);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRows; ++i) {
    check(static_cast<bool>(select->bind_int64(1, 1 + static_cast<std::int64_t>(rng() % kRows))), "bind");
    auto row = select->step();
    check(row && *row, "row");
    bytes += select->column_text(1).size();
    select->reset();
  }
  benchmark::DoNotOptimize(bytes);
  return seconds_since(start);
}

double fts5_query(Database& db) {
  const auto start = Clock::now();
  auto found =
      db.query_int64("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'alpha AND (bravo OR tango) NOT kilo'");
  check(found && *found > 1000, "query");
  auto ranked = db.prepare("SELECT rowid FROM docs_fts WHERE docs_fts MATCH 'xray whiskey' ORDER BY rank LIMIT 50");
  check(static_cast<bool>(ranked) && static_cast<bool>(ranked->run()), "ranked");
  return seconds_since(start);
}

// The runtime's pattern: one long-lived connection writes the rows, then reads them.
void workload(benchmark::State& state) {
  constexpr const char* kPhases[] = {"insert", "point_read", "fts5"};
  double best[2][3] = {{1e300, 1e300, 1e300}, {1e300, 1e300, 1e300}};
  for (auto _ : state) {
    for (const int enc : {0, 1}) {
      Folder folder;
      Database db = open_db(db_file(folder, enc == 1), enc == 1);
      const auto start = Clock::now();
      insert_rows(db, true);
      const double times[3] = {seconds_since(start), point_reads(db), fts5_query(db)};
      for (int phase = 0; phase < 3; ++phase) best[enc][phase] = std::min(best[enc][phase], times[phase]);
      if (enc == 1) state.SetIterationTime(times[0] + times[1] + times[2]);
    }
  }
  for (int phase = 0; phase < 3; ++phase) {
    state.counters[std::string(kPhases[phase]) + "_plain_ms"] = best[0][phase] * 1000;
    state.counters[std::string(kPhases[phase]) + "_ratio"] = best[1][phase] / best[0][phase];
  }
  report(state, best[0][0] + best[0][1] + best[0][2], best[1][0] + best[1][1] + best[1][2]);
}

// Rows alone: what the cipher adds to writing pages into the log and checkpointing them.
void row_insert(benchmark::State& state) {
  compare(state, [](bool encrypted) {
    Folder folder;
    Database db = open_db(db_file(folder, encrypted), encrypted);
    const auto start = Clock::now();
    insert_rows(db, false);
    return seconds_since(start);
  });
}

// The first reads after a start: a freshly opened connection reads and decrypts every page it needs.
void cold_point_read(benchmark::State& state) {
  const Folder& folder = filled();
  compare(state, [&](bool encrypted) {
    Database db = open_db(db_file(folder, encrypted), encrypted);
    return point_reads(db);
  });
}

void cold_fts5_query(benchmark::State& state) {
  const Folder& folder = filled();
  compare(state, [&](bool encrypted) {
    Database db = open_db(db_file(folder, encrypted), encrypted);
    return fts5_query(db);
  });
}

BENCHMARK(workload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kovra::bench::sized(3, 1));
BENCHMARK(row_insert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kovra::bench::sized(15, 3));
BENCHMARK(cold_point_read)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kovra::bench::sized(5, 2));
BENCHMARK(cold_fts5_query)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kovra::bench::sized(10, 3));

}  // namespace
}  // namespace bench_encrypted_store
