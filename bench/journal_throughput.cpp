// Journal throughput on the encrypted state database: how many tool calls the run journal records
// per second, each as the engine journals one: the answer that plans it, its start, one action
// step with its receipt, and its result (every port call one job: blocking pool, store mutex held,
// transaction, event lines after commit).

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/session/host_probe.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace bench_journal_throughput {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;
using kovra::bench::Folder;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
namespace journal = kovra::runtime::journal;
namespace json = kovra::json;

// The two strings are taken by value so that the coroutine's own frame holds them across each
// suspension; j is a reference and must outlive the task. A failure to open the stream ends the
// call at once, while the later results are only kept, so the remaining steps are still attempted
// before the verdict at the end.
kovra::async::Task<bool> record_invocation(journal::RuntimeJournal& j, std::string run_id, std::string invocation) {
  namespace context = kovra::agent_types::context;
  // The response and call ids derive from the invocation: inv-7 gives resp-inv-7 and call-inv-7,
  // so they are unique within the run as long as the caller's names are.
  const std::string response = "resp-" + invocation;
  auto opened = co_await j.open_model_stream(run_id, response, false);
  if (!opened) co_return false;
  kovra::agent_types::Invocation call;
  call.id = invocation;
  call.run_id = run_id;
  call.response_id = response;
  call.call_id = "call-" + invocation;
  call.tool.id = "write";
  call.arguments = json::parse(R"({"path":"notes.md"})").value();
  context::Message answer;
  answer.role = "assistant";
  answer.parts = {context::Part::Call{call.call_id, "write", call.arguments, std::nullopt}};
  // A copy, because the list is moved into complete_message while call itself is still needed by
  // start_tool.
  std::vector<kovra::agent_types::Invocation> calls = {call};
  auto completed = co_await j.complete_message(run_id, response, std::move(answer), std::move(calls));
  auto started = co_await j.start_tool(call);
  auto action = json::parse(R"({"tool":"write","path":"notes.md"})").value();
  auto begun = co_await j.begin_step(invocation, 0, std::move(action));
  auto receipt = json::parse(R"({"outcome":"succeeded"})").value();
  auto stepped = co_await j.finish_step(invocation, 0, std::move(receipt));
  kovra::agent_core::ToolResult result;
  result.data = json::parse(R"({"path":"notes.md","bytes":120})").value();
  auto finished = co_await j.finish_tool(invocation, std::move(result));
  co_return completed && started && begun && stepped && finished;
}

void BM_JournalInvocationsEncrypted(benchmark::State& state) {
  // Declared first and so destroyed last, after the journal, the database handle and the runtime
  // that work with the file inside it.
  Folder folder;
  kovra::async::Runtime runtime(kovra::async::RuntimeOptions{2, 2});
  auto db = std::make_shared<journal::JournalDatabase>();
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  db->store = std::make_shared<store::Store>(std::move(opened).value());
  std::size_t lines = 0;
  db->feed =
      std::make_shared<store::EventFeed>([&lines](std::span<const json::Object> records) { lines += records.size(); });
  db->pool = runtime.blocking_executor();
  std::string run_id;
  {
    // The block ends the guard's life before the journal runs; its jobs need the same store mutex
    // and would otherwise wait on it.
    auto guard = lock_for_test(*db->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto started = store::start_run(guard, std::nullopt, "req", "fp", "Write notes", options, {});
    check(static_cast<bool>(started), "start");
    run_id = started->run_id;
  }
  journal::RuntimeJournal j(db, kovra::runtime::session::run_environment);
  std::int64_t n = 0;
  for (auto _ : state) {
    // Blocking here keeps one invocation in flight at a time, so the rate is that of a sequential
    // caller. The counter makes each name unique and is also the item count.
    const bool ok = runtime.block_on(record_invocation(j, run_id, "inv-" + std::to_string(n++)));
    check(ok, "record");
  }
  state.SetItemsProcessed(n);
  state.counters["invocations_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  // A lower bound, not an exact count: 1000 invocations need at least 3000 records, and extra ones
  // do not fail it.
  check(lines >= static_cast<std::size_t>(3 * n), "every event line delivered");
}
// Wall time is used because the journal's jobs run on the runtime's threads while this one waits,
// which its own CPU time would miss.
BENCHMARK(BM_JournalInvocationsEncrypted)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_journal_throughput
