// Journal throughput on the encrypted state database: how many tool-call records the run journal
// commits per second when each record is one journal job (blocking pool, store mutex held, one
// transaction, event line after commit). One invocation here is what the journal writes for one
// tool call it can carry: the step's intent, its receipt and one event.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/state_database.hpp"

#include "bench_support.hpp"

namespace {

using kovra::bench::check;
using kovra::bench::kKey;
using kovra::bench::Folder;

namespace store = kovra::runtime::store;
namespace journal = kovra::runtime::journal;
namespace json = kovra::json;

kovra::async::Task<bool> record_invocation(journal::RuntimeJournal& j, std::string run_id, std::string invocation) {
  auto action = json::parse(R"({"tool":"write","path":"notes.md"})").value();
  auto begun = co_await j.begin_step(invocation, 0, std::move(action));
  auto receipt = json::parse(R"({"outcome":"applied"})").value();
  auto finished = co_await j.finish_step(invocation, 0, std::move(receipt));
  json::Object payload;
  payload["invocation_id"] = invocation;
  auto event = co_await j.append_event(run_id, "tool.finished", std::move(payload));
  co_return begun && finished && event;
}

void BM_JournalInvocationsEncrypted(benchmark::State& state) {
  Folder folder;
  kovra::async::Runtime runtime(kovra::async::RuntimeOptions{2, 2});
  auto db = std::make_shared<journal::JournalDatabase>();
  auto opened = store::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  db->store = std::make_shared<store::Store>(std::move(opened).value());
  std::size_t lines = 0;
  db->feed = std::make_shared<store::EventFeed>([&lines](const json::Object&) { ++lines; });
  db->pool = runtime.blocking_executor();
  std::string run_id;
  {
    auto guard = db->store->lock();
    store::RunOptions options;
    options.settings.model = "m1";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto started = store::start_run(guard, std::nullopt, "req", "fp", "Write notes", options, {});
    check(static_cast<bool>(started), "start");
    run_id = started->run_id;
  }
  journal::RuntimeJournal j(db);
  std::int64_t n = 0;
  for (auto _ : state) {
    const bool ok = runtime.block_on(record_invocation(j, run_id, "inv-" + std::to_string(n++)));
    check(ok, "record");
  }
  state.SetItemsProcessed(n);
  state.counters["invocations_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  check(lines == static_cast<std::size_t>(n), "every event line delivered");
}
BENCHMARK(BM_JournalInvocationsEncrypted)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
