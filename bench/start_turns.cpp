// The first turns after a start: a conversation grown by real turns through the built runtime
// program over stdio (against the loopback provider, which answers at once), back to back, to 100,
// 1,000 and 10,000 messages, and the program closed at once; then the program started again on
// the folder: once right after that burst, then in rounds once its history index has caught up,
// each start followed by two turns in the conversation, the second a second after the first. A
// person reopens the app and goes on where they left off: the first turn should cost what the next
// one does, and a start should not set the index to work. The same rounds then run on a copy of
// the folder made into what the build before the turn reads' indexes left: its first start here
// makes them after the rows (and takes as long as that does), the rounds after it are timed as on
// the first folder.
//
// BM_FirstTurnsAfterAStart/<messages>: per round, the time from each turn's run.start line to its
// model request (min, median, max of the rounds) and the CPU the program took from that line to
// the run's end (first_turn_cpu_ms, second_turn_cpu_ms: on one core steadier than the time, which
// other work on the machine moves) with its minor page faults (first_turn_page_faults,
// second_turn_page_faults), and the CPU the history index's thread took from
// the start until three seconds after the second turn; beside them the same CPU for two turns a
// second apart without a start, on the quiet index (what the two turns' own entries cost it), the
// entries the index had left when the burst ended and the CPU it took after the start that
// followed; and, prefixed earlier_, the turns on the earlier build's folder with the time its
// first start took to be ready (the runtime.init reply and the sign-in). Aims: at every size the
// first turn within 2x of the second, on both folders; the index's CPU after a start on a quiet
// index within what the two turns cost without one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "program_conversation.hpp"

namespace bench_start_turns {
namespace {

using namespace kovra;
using kovra::bench::conversation::Clock;
using kovra::bench::conversation::Conversation;
using kovra::bench::conversation::index_backlog;
using kovra::bench::conversation::report;

bool verbose() { return std::getenv("KOVRA_BENCH_VERBOSE") != nullptr; }

// User and system CPU seconds of the program's history index thread (named by the worker).
double index_cpu_seconds(int pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("kovra-history", 0) != 0) continue;
    return bench::stat_cpu_seconds(task.path() / "stat");
  }
  return 0;
}

// Waits until the program has taken no CPU for a whole second: its index has caught up.
void settle(Conversation& program) {
  bench::check(bench::wait_quiet(program.pid(), std::chrono::minutes(10)), "the program fell quiet");
}

// Two turns a second apart, and the index thread's CPU from `since` until three seconds after the
// second.
struct TwoTurns {
  double first = 0;
  double second = 0;
  double first_cpu = 0, second_cpu = 0;  // the program's CPU ms from run.start to run.finished
  double first_faults = 0, second_faults = 0;  // and its minor page faults
  double index_cpu = 0;
};

TwoTurns two_turns(Conversation& program, int& n, double index_cpu_before) {
  TwoTurns out;
  out.first = program.turn(n++);
  out.first_cpu = program.turn_cpu_ms();
  out.first_faults = program.turn_faults();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.second = program.turn(n++);
  out.second_cpu = program.turn_cpu_ms();
  out.second_faults = program.turn_faults();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.index_cpu = index_cpu_seconds(program.pid()) - index_cpu_before;
  return out;
}

// The rounds of a start and two turns on one folder, and the index's CPU for two turns more
// without a start in the last round.
struct Rounds {
  std::vector<double> first, second, ratio, index_cpu, first_cpu, second_cpu, first_faults, second_faults;
  double index_cpu_unstarted = 0;

  void report_as(benchmark::State& state, const std::string& prefix) const {
    report(state, prefix + "first_turn_ms", first);
    report(state, prefix + "second_turn_ms", second);
    report(state, prefix + "first_to_second", ratio);
    report(state, prefix + "first_turn_cpu_ms", first_cpu);
    report(state, prefix + "second_turn_cpu_ms", second_cpu);
    report(state, prefix + "first_turn_page_faults", first_faults);
    report(state, prefix + "second_turn_page_faults", second_faults);
    report(state, prefix + "index_cpu_s_after_start", index_cpu);
    state.counters[prefix + "index_cpu_s_without_start"] = index_cpu_unstarted;
  }
};

Rounds rounds_on(const std::filesystem::path& folder, const std::string& conversation_id, int& n, int messages,
                 std::string_view name) {
  Rounds out;
  const int rounds = bench::sized(5, 1);
  for (int r = 0; r < rounds; ++r) {
    Conversation program(folder, conversation_id);
    const TwoTurns t = two_turns(program, n, 0);
    out.first.push_back(t.first);
    out.second.push_back(t.second);
    out.ratio.push_back(t.first / t.second);
    out.index_cpu.push_back(t.index_cpu);
    out.first_cpu.push_back(t.first_cpu);
    out.second_cpu.push_back(t.second_cpu);
    out.first_faults.push_back(t.first_faults);
    out.second_faults.push_back(t.second_faults);
    if (verbose()) {
      std::fprintf(stderr,
                   "%d messages, %s folder, round %d: first %.1f ms (%.1f CPU-ms), second %.1f ms (%.1f CPU-ms), "
                   "index %.3f CPU-s\n",
                   messages, std::string(name).c_str(), r + 1, t.first, t.first_cpu, t.second, t.second_cpu,
                   t.index_cpu);
    }
    settle(program);
    // In the last round, two turns more on the quiet index without a start: their own entries.
    if (r + 1 == rounds) {
      out.index_cpu_unstarted = two_turns(program, n, index_cpu_seconds(program.pid())).index_cpu;
      settle(program);
    }
    program.close();
  }
  return out;
}

void BM_FirstTurnsAfterAStart(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  Rounds fresh, earlier;
  double index_cpu_after_burst = 0, backlog_at_close = 0, earlier_first_start = 0;
  for (auto _ : state) {
    bench::Folder folder, earlier_folder;
    std::string conversation_id;
    int n = 0;
    {
      Conversation program(folder.path());
      while (n < messages / 2) (void)program.turn(n++);
      conversation_id = program.id();
      backlog_at_close = static_cast<double>(index_backlog(folder.path(), conversation_id));
      program.close();
    }
    // Started again right after the burst: what the index had left of it is indexed now.
    {
      Conversation program(folder.path(), conversation_id);
      index_cpu_after_burst = two_turns(program, n, 0).index_cpu;
      settle(program);
      program.close();
    }
    kovra::bench::conversation::copy_as_earlier_build(folder.path(), earlier_folder.path());
    int earlier_n = n;
    fresh = rounds_on(folder.path(), conversation_id, n, messages, "fresh");
    // The earlier build's folder: its first start makes the indexes, then rounds as on the first.
    {
      const auto started = Clock::now();
      Conversation program(earlier_folder.path(), conversation_id);
      earlier_first_start = kovra::bench::conversation::ms_between(started, Clock::now());
      settle(program);
      program.close();
    }
    earlier = rounds_on(earlier_folder.path(), conversation_id, earlier_n, messages, "earlier build's");
  }
  fresh.report_as(state, "");
  earlier.report_as(state, "earlier_");
  state.counters["earlier_first_start_ms"] = earlier_first_start;
  state.counters["index_cpu_s_after_burst_start"] = index_cpu_after_burst;
  state.counters["index_backlog_at_burst_end"] = backlog_at_close;
}
BENCHMARK(BM_FirstTurnsAfterAStart)
    ->Arg(bench::sized(100, 20))
    ->Arg(bench::sized(1000, 40))
    ->Arg(bench::sized(10000, 60))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_start_turns
