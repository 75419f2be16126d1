// The scans a delegated call makes of the device invocation journal before its tool runs, over
// 100,000 rows of many cloud runs on the encrypted state database (10,000 when quick): the newest
// native-setup rejection recorded for the call's account and cloud run, and whether any of that
// run's calls was a desktop tool. Both run under the store's lock for every computer call, so they
// must stay near constant as the journal grows. Aim: well under a millisecond each.
//
// Delegated `read` calls over stdio against the built runtime, as the account's cloud run sends
// them: each `device.tools.execute` is admitted, journaled, run by the files tool of the coding
// package and answered; the figures are calls per second and the p50 and p99 of a round trip.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "e2e/project_wire.hpp"
#include "kovra/base/canonical_json.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/device_invocations.hpp"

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
    rows::NewRow row{kovra::uuid::v4(), "f" + std::to_string(i), "actor-1", "cloud-run-" + std::to_string(i / kRunsCalls),
                     payload(i), "2026-01-01T00:00:00.000000+00:00"};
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

namespace json = kovra::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHost = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string in_a_minute() {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(60));
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The legacy fingerprint of a call: the payload's keys sorted, compact, SHA-256 in hex.
std::string fingerprint(const json::Value& tool, const json::Value& arguments, std::uint64_t revision) {
  json::Object payload{{"version", 1},          {"cloud_run_id", "cr1"}, {"tool", tool},
                       {"arguments", arguments}, {"host_id", kHost},     {"grant_revision", revision}};
  std::string text;
  check(static_cast<bool>(json::write_canonical(text, payload)), "canonical");
  return kovra::sha256_hex(text);
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void BM_DelegatedReadRoundTrip(benchmark::State& state) {
  Folder folder;
  const auto work = folder.path() / "work";
  std::filesystem::create_directories(work);
  std::ofstream(work / "note.txt") << std::string(2000, 'n');
  kovra::e2e::ProjectWire wire(folder.path() / "data",
                               json::Object{{"workspace_id", "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                            {"account_scope", "A"}});
  check(wire.initialised(), "runtime ready");
  json::Object grant{{"version", 3},         {"revision", 1},      {"mode", "scoped"},
                     {"origins", json::Array{}}, {"desktop", false}, {"mcp_tools", json::Array{}},
                     {"workspace", work.string()}, {"shell", "sandbox"}, {"network", false}};
  auto configured = wire.call("device.tools.configure", json::Object{{"host_id", kHost}, {"permissions", grant}});
  check(configured.ok(), "configure");
  const auto revision = configured.result().at("grant_revision").to_number<std::uint64_t>();
  json::Value read;
  for (const auto& tool : configured.result().at("tools").as_array()) {
    if (tool.at("id") == json::Value("read")) read = tool;
  }
  check(!read.is_null(), "read lent");
  check(wire.call("device.tools.bind", json::Object{{"generation", 1}}).ok(), "bind");
  const json::Value arguments = json::Object{{"path", "note.txt"}};
  const std::string print = fingerprint(read, arguments, revision);
  std::vector<double> each;
  for (auto _ : state) {
    json::Object params{{"id", kovra::uuid::v4()},    {"host_id", kHost},   {"generation", 1},
                        {"grant_revision", revision}, {"fingerprint", print}, {"cloud_run_id", "cr1"},
                        {"expires_at", in_a_minute()}, {"tool", read},       {"arguments", arguments}};
    const auto sent = Clock::now();
    auto answered = wire.call("device.tools.execute", std::move(params));
    const auto took = std::chrono::duration<double>(Clock::now() - sent).count();
    check(answered.ok(), "execute");
    each.push_back(took * 1000.0);
    state.SetIterationTime(took);
  }
  std::sort(each.begin(), each.end());
  double total = 0;
  for (double ms : each) total += ms;
  state.counters["calls_per_s"] = total > 0 ? 1000.0 * static_cast<double>(each.size()) / total : 0.0;
  state.counters["p50_ms"] = percentile(each, 0.50);
  state.counters["p99_ms"] = percentile(each, 0.99);
}
BENCHMARK(BM_DelegatedReadRoundTrip)
    ->Iterations(kovra::bench::sized(300, 20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
