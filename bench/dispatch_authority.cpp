// The authority re-check a dispatch makes inside its journal transaction, 1,000 dispatches in a
// row on the encrypted state database: with nothing written in between (every check after the
// first answered from the cache: three counter loads), and with a write to a watched table before
// each (every check a full one). Each dispatch is the transaction alone, so the figures show the
// re-check's own share.

#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace bench_dispatch_authority {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;
using kovra::bench::Folder;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
namespace json = kovra::json;

constexpr int kDispatches = 1000;

void run_dispatches(benchmark::State& state, bool write_between) {
  Folder folder;
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  store::Store db(std::move(opened).value());
  auto guard = lock_for_test(db);
  store::RunOptions options;
  options.settings.model = "m1";
  options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"scoped"})").value();
  auto started = store::start_run(guard, std::nullopt, "req", "fp", "Write notes", options, {});
  check(static_cast<bool>(started), "start");
  const std::string run_id = started->run_id;
  std::int64_t checks = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDispatches; ++i) {
      if (write_between) {
        check(static_cast<bool>(guard.connection().exec("UPDATE runs SET status='running'")), "write");
      }
      auto tx = guard.transaction();
      check(static_cast<bool>(tx), "begin");
      check(static_cast<bool>(store::dispatch_authority::recheck(guard, run_id)), "recheck");
      check(static_cast<bool>(tx->commit()), "commit");
      ++checks;
    }
  }
  state.SetItemsProcessed(checks);
  state.counters["dispatches_per_second"] =
      benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
}

void BM_DispatchAuthorityNothingMoved(benchmark::State& state) { run_dispatches(state, false); }
void BM_DispatchAuthorityWriteBetween(benchmark::State& state) { run_dispatches(state, true); }
BENCHMARK(BM_DispatchAuthorityNothingMoved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DispatchAuthorityWriteBetween)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_dispatch_authority
