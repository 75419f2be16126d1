// Starting a helper as a fork of a long conversation: agent_spawn with context "fork" from a
// parent of 10,000 messages, over the in-memory journal, until the started result is read back.
// The call must fit easily in a tool's 30 s deadline. Aim: under 50 ms per spawn.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/async/runtime.hpp"

#include "bench_support.hpp"

namespace bench_agent_fork {
namespace {

namespace agents = kovra::agent_core::agents;
namespace engine = kovra::agent_core::engine;
namespace fakes = kovra::agent_core::fakes;
namespace ports = kovra::agent_core::ports;
using kovra::bench::check;

constexpr int kMessages = 10000;

void fill(fakes::FakeJournal& journal, const ports::RunRecord& run) {
  const std::string text(400, 'w');
  for (int i = 0; i < kMessages; ++i) {
    ports::TranscriptEntry entry;
    entry.session_id = run.session_id;
    entry.run_id = run.id;
    entry.message = kovra::agent_types::context::Message::from_text(i % 2 == 0 ? "user" : "assistant", text);
    journal.transcript.push_back(std::move(entry));
    journal.transcript_sequences.push_back(i + 1);
  }
  journal.add_run(run);
  journal.latest_runs[run.session_id] = run;
}

void BM_ForkOfLongConversation(benchmark::State& state) {
  kovra::async::Runtime runtime(kovra::async::RuntimeOptions{.threads = 2});
  auto journal = std::make_shared<fakes::FakeJournal>();
  auto host = std::make_shared<fakes::FakeHost>();
  host->limits = ports::AgentLimits{1, 100000, true, false};
  host->skip_runs = true;  // the child's run itself is not part of the spawn
  auto agent = engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(),
                                     std::make_shared<fakes::FakePolicy>(), {});
  check(static_cast<bool>(agent), "agent");
  agent->set_host(host);
  const auto run = fakes::run_record("parent-run", "session-1");
  fill(*journal, run);
  agents::Caller caller{*agent, run, run.input.settings, run.input.grant, {}};
  auto tool = std::make_shared<agents::AgentTools>(caller, std::string(agents::kSpawnName));

  int spawned = 0;
  for (auto _ : state) {
    kovra::json::Object args{{"name", "fork-" + std::to_string(spawned)}, {"task", "Check the plan."},
                             {"context", "fork"}};
    auto invocation = fakes::invocation(tool->definition(), std::move(args), "inv-" + std::to_string(spawned++));
    auto result = fakes::run(runtime, tool->execute(std::move(invocation), {}));
    check(result && result->outcome == kovra::agent_core::Outcome::succeeded, "spawn");
    state.PauseTiming();
    {
      // Each spawn copies the parent alone, not the forks made before it.
      std::lock_guard lock(journal->mutex);
      journal->transcript.resize(kMessages);
      journal->transcript_sequences.resize(kMessages);
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForkOfLongConversation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_agent_fork
