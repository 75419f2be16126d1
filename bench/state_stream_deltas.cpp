// A streamed answer as the runtime stores it: a 20 KB answer in 5-character deltas, each delta one
// transaction (the stream row grows and one `message.delta` event is written), on plain SQLite and
// on the encrypted database with the state database's schema and connection settings, alternately
// in one run. Reports deltas per second of each side and the ratio encrypted / plain (aim: at most
// 1.3, and at least 5,000 deltas per second encrypted).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/store.hpp"

#include "bench_support.hpp"

namespace bench_state_stream_deltas {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;
using kovra::bench::Folder;

using kovra::sqlite::Database;
using Clock = std::chrono::steady_clock;
namespace store = kovra::runtime::store;

constexpr int kAnswerBytes = 20 * 1024;
constexpr int kDeltaBytes = 5;

Database open_state(const std::filesystem::path& path, bool encrypted) {
  auto db = Database::open(path.string());
  check(static_cast<bool>(db), "open");
  if (encrypted) check(static_cast<bool>(db->key(kovra::crypto::SecretBuffer(kKey))), "key");
  check(static_cast<bool>(store::configure_connection(*db)), "configure");
  check(static_cast<bool>(db->exec("BEGIN IMMEDIATE")), "begin");
  check(static_cast<bool>(store::migrations::run(*db, 0, store::SCHEMA_VERSION)), "schema");
  check(static_cast<bool>(db->exec("COMMIT")), "commit");
  return std::move(db).value();
}

// Seconds to stream one answer into a fresh database.
double stream_answer(bool encrypted) {
  Folder folder;
  Database db = open_state(folder.path() / "state.sqlite", encrypted);
  check(static_cast<bool>(db.exec("INSERT INTO conversations(id, title, created_at, updated_at) "
                                  "VALUES('c', 't', 't', 't')")),
        "conversation");
  check(static_cast<bool>(store::open_stream(db, "resp", "run", "c")), "stream");
  const std::string piece(kDeltaBytes, 'a');
  const auto start = Clock::now();
  for (int sent = 0; sent < kAnswerBytes; sent += kDeltaBytes) {
    check(static_cast<bool>(store::append_stream_delta(db, "resp", "run", "c", piece)), "delta");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void StreamedAnswer(benchmark::State& state) {
  double best_plain = 1e9, best_encrypted = 1e9;
  for (auto _ : state) {
    best_plain = std::min(best_plain, stream_answer(false));
    best_encrypted = std::min(best_encrypted, stream_answer(true));
  }
  constexpr double kDeltas = kAnswerBytes / kDeltaBytes;
  state.counters["plain_deltas_per_s"] = kDeltas / best_plain;
  state.counters["encrypted_deltas_per_s"] = kDeltas / best_encrypted;
  state.counters["ratio"] = best_encrypted / best_plain;
}
BENCHMARK(StreamedAnswer)->Iterations(kovra::bench::sized(3, 1))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_state_stream_deltas
