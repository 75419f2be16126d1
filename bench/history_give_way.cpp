// A request that comes while the history index works: the state database of a conversation grown
// by 3,000 back-to-back turns (history_turns.hpp) and not yet indexed, the store's own feeder
// started on it, and from another thread a read job of the store's job runner at random moments
// of the feeder's work: once the feeder is back at work after the last job, a random 0-200 ms
// later, and only if the feeder holds the store then (a job between two steps meets nothing). The
// feeder pauses a few hundred milliseconds after each job, so several steps run whole between two
// jobs and the steps met are the feeder's full ones, not the halved ones steady requests bring.
// Measured, in milliseconds (median, 99th percentile, maximum): from the job's start to its work
// holding the store, over all jobs; and, over the jobs for which the feeder gave its work up, the
// part until its transaction was taken back (seen through the connection's statement trace),
// which the interval of the index's progress handler (give_way.cpp) decides. The other jobs met
// a commit (`at_commit`), which is never given up, or a turn that ended by itself. Aim: a job the
// feeder gives way to sees the step taken back within 1 ms.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "history_turns.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace bench_history_give_way {
namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
namespace store = runtime::store;

constexpr auto kFeederPoll = std::chrono::milliseconds(2);
// Longer than the feeder's pause after a job (30 ms of quiet, then its 200 ms idle pause).
constexpr auto kFeederRest = std::chrono::seconds(1);
constexpr int kMostWaitMs = 200;

std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

// What the connection's statements tell of the feeder's transactions, from SQLite's statement trace
// on the thread that runs them: whether a COMMIT runs, and when a transaction last ended without
// one (a ROLLBACK, or the rollback SQLite itself makes of a statement the progress handler
// interrupted: the store keeps the rollback hook for itself).
struct Statements {
  std::atomic<bool> in_commit{false};
  std::atomic<std::int64_t> taken_back{0};
  bool in_transaction = false;  // touched only under the store's mutex

  static bool commit(const char* sql) { return sql != nullptr && std::strncmp(sql, "COMMIT", 6) == 0; }

  static int traced(unsigned kind, void* self, void* statement, void* sql) {
    auto& s = *static_cast<Statements*>(self);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    if (kind == SQLITE_TRACE_STMT) {
      if (commit(static_cast<const char*>(sql))) s.in_commit.store(true, std::memory_order_relaxed);
      return 0;
    }
    // The end of a statement, the full-text index's own inside the step's included.
    const bool open = sqlite3_get_autocommit(sqlite3_db_handle(stmt)) == 0;
    const bool committed = commit(sqlite3_sql(stmt));
    if (committed) s.in_commit.store(false, std::memory_order_relaxed);
    if (!open && s.in_transaction && !committed) s.taken_back.store(ticks(Clock::now()), std::memory_order_relaxed);
    s.in_transaction = open;
    return 0;
  }
};

std::shared_ptr<store::Store> backlog(const std::filesystem::path& dir, int turns, Statements& statements) {
  auto opened = runtime::program::open_state_database(dir / "state.sqlite", crypto::SecretBuffer(bench::kKey), {},
                                                      store::history_index::schema_hooks());
  bench::check(opened.has_value(), "open");
  auto shared = std::make_shared<store::Store>(std::move(*opened));
  auto held = store::lock_for_test(*shared);
  auto& db = held.connection();
  bench::check(db.exec("INSERT INTO conversations VALUES('c','Long talk','t','t',NULL);"
                       "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                       "created_at) VALUES('r','c','q','f','completed','openai','m1','t')")
                   .has_value(),
               "conversation");
  bench::history_turns::append(db, "c", "r", 1, turns);
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &Statements::traced, &statements);
  return shared;
}

// Whether someone (the feeder: nothing else takes the store here) holds the store now.
bool feeder_holds(const store::Store& s) { return !store::try_lock_for_test(s).has_value(); }

// Waits until the feeder holds the store; false once it has not for a while (it rests: the
// backlog may be done).
bool feeder_back(const store::Store& s) {
  const auto since = Clock::now();
  while (!feeder_holds(s)) {
    if (Clock::now() - since > kFeederRest) return false;
    std::this_thread::sleep_for(kFeederPoll);
  }
  return true;
}

Result<bool> index_complete(store::Store::Locked& held) {
  KOVRA_TRY(auto status, agent_history::index::status(held.connection(), agent_history::IndexLayout::desktop, "c"));
  return status.at("complete").as_bool();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  std::vector<double> ms;
  double quantile(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(std::max<std::size_t>(at, 1), sorted.size()) - 1];
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_median_ms"] = quantile(0.5);
    state.counters[name + "_p99_ms"] = quantile(0.99);
    state.counters[name + "_max_ms"] = quantile(1.0);
  }
};

struct Waits {
  Spread all, given_up_ms;
  int given_up = 0, at_commit = 0;
};

// One job at a moment the feeder holds the store: how long it waited, and for what.
bool sample(const std::shared_ptr<store::Jobs>& jobs, const Statements& statements, Waits& waits) {
  Clock::time_point held_at;
  const bool at_commit = statements.in_commit.load(std::memory_order_relaxed);
  const auto asked_at = Clock::now();
  auto read = store::run_job_and_wait(jobs, store::JobKind::read, [&](store::Store::Locked& held) {
    held_at = Clock::now();
    return index_complete(held);
  });
  bench::check(read.has_value(), "the job");
  waits.all.ms.push_back(ms(held_at - asked_at));
  const Clock::time_point taken_back{Clock::duration(statements.taken_back.load(std::memory_order_relaxed))};
  if (taken_back >= asked_at && taken_back <= held_at) {
    ++waits.given_up;
    waits.given_up_ms.ms.push_back(ms(taken_back - asked_at));
  } else if (at_commit) {
    ++waits.at_commit;
  }
  return *read;
}

void BM_JobWaitBehindAnIndexStep(benchmark::State& state) {
  const int turns = bench::sized(3000, 800);
  const std::size_t samples = bench::sized<std::size_t>(400, 3);
  const auto patience = bench::sized<Clock::duration>(std::chrono::minutes(10), std::chrono::minutes(2));
  Waits waits;
  for (auto _ : state) {
    bench::Folder folder;
    Statements statements;
    auto shared = backlog(folder.path(), turns, statements);
    auto feed = std::make_shared<store::EventFeed>([](std::span<json::Object>) {});
    // No pool: the job runs on this thread, which blocks on the store as a pool thread would.
    auto jobs = std::make_shared<store::Jobs>(store::Jobs{shared, feed, {}});
    auto feeder = store::history_index::start_feeder(shared);
    bench::check(feeder.has_value(), "start the feeder");
    std::mt19937 random(97);
    std::uniform_int_distribution<int> later(0, kMostWaitMs);
    const auto until = Clock::now() + patience;
    bool complete = false;
    while (!complete && waits.all.ms.size() < samples && Clock::now() < until) {
      if (!feeder_back(*shared)) {
        auto done = store::run_job_and_wait(jobs, store::JobKind::read, index_complete);
        bench::check(done.has_value(), "the index status");
        complete = *done;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(later(random)));
      if (feeder_holds(*shared)) complete = sample(jobs, statements, waits);
    }
    (*feeder)->stop();
    feeder->reset();
    sqlite3_trace_v2(store::lock_for_test(*shared).connection().handle(), 0, nullptr, nullptr);
  }
  bench::check(!waits.all.ms.empty(), "a job met the feeder at work");
  if (std::getenv("KOVRA_BENCH_VERBOSE") != nullptr) {
    for (const double wait : waits.all.ms) std::fprintf(stderr, "wait %.3f ms\n", wait);
    for (const double given : waits.given_up_ms.ms) std::fprintf(stderr, "given up %.3f ms\n", given);
  }
  state.counters["samples"] = static_cast<double>(waits.all.ms.size());
  state.counters["given_up"] = waits.given_up;
  state.counters["at_commit"] = waits.at_commit;
  waits.all.report(state, "wait");
  waits.given_up_ms.report(state, "given_up");
}
BENCHMARK(BM_JobWaitBehindAnIndexStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace bench_history_give_way
