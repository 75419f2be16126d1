// The scans a delegated call makes of the device invocation journal before its tool runs, over
// 100,000 rows of many cloud runs on the encrypted state database (10,000 when quick): the newest
// native-setup rejection recorded for the call's account and cloud run, and whether any of that
// run's calls was a desktop tool. Both run under the store's lock for every computer call, so they
// must stay near constant as the journal grows. Aim: well under a millisecond each.
// (The round trips of delegated calls over stdio are bench_run_wire's BM_DelegatedRead.)

#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/device_invocations.hpp"

namespace bench_device_tools {
namespace {

using kovra::bench::check;
using kovra::bench::Folder;
using kovra::bench::kKey;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
namespace rows = kovra::runtime::store::device_invocations;

constexpr int kRunsCalls = 20;  // calls of each cloud run

std::string payload(int i) {
  const char* tool = i % 4 == 0 ? "desktop_observe" : "read";
  return std::string(R"({"id":"call-)") + std::to_string(i) + R"(","tool":{"id":")" + tool +
         R"(","description":")" + std::string(300, 'd') + R"("},"arguments":{"path":"src/file.txt"}})";
}

void fill(store::Store::Locked& guard, int count) {
  auto& db = guard.connection();
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  for (int i = 0; i < count; ++i) {
    rows::NewRow row{kovra::uuid::v4(), "f" + std::to_string(i),
                     "actor-1",         "cloud-run-" + std::to_string(i / kRunsCalls),
                     payload(i),        "2026-01-01T00:00:00.000000+00:00"};
    check(static_cast<bool>(rows::insert_accepted(db, row)), "insert");
    const std::string result = R"({"outcome":"success","data":{"text":")" + std::string(200, 'r') + R"("}})";
    check(static_cast<bool>(rows::record_result(db, row.id, row.fingerprint, result)), "finish");
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
}

void BM_DeviceRunScans(benchmark::State& state) {
  Folder folder;
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  store::Store db(std::move(opened).value());
  auto guard = lock_for_test(db);
  const int count = kovra::bench::sized(100000, 10000);
  fill(guard, count);
  // A run in the middle of the journal: neither the first rows nor the last.
  const std::string owner = "cloud-run-" + std::to_string(count / kRunsCalls / 2);
  for (auto _ : state) {
    int seen = 0;
    auto results = rows::visit_finished_results(guard.connection(), "actor-1", owner, [&](std::string_view) {
      ++seen;
      return kovra::Result<bool>(false);
    });
    check(static_cast<bool>(results), "results");
    auto payloads = rows::visit_payloads(guard.connection(), "actor-1", owner, [&](std::string_view text) {
      return kovra::Result<bool>(text.find("desktop_") != std::string_view::npos);
    });
    check(static_cast<bool>(payloads), "payloads");
    benchmark::DoNotOptimize(seen);
  }
  state.counters["rows"] = count;
}
BENCHMARK(BM_DeviceRunScans)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_device_tools
