// Turns that come while the history index is behind, and a start on a folder it is behind on: a
// conversation grown by real turns through the built runtime program over stdio, one right after
// another, against the loopback provider (which answers at once). Back-to-back turns leave the
// store no quiet moment, so the index falls behind by most of what they wrote (each turn's run
// state note is tens of kilobytes once the conversation is long), and catches up in the pauses.
//
// BM_TurnAfterAPause: rounds of two conversations, each grown by 500 back-to-back turns (1,000
// messages) in a folder of its own, then one turn written 0.5 s after the last in the one and 3 s
// after it in the other, each timed from its run.start line to its model request; and one more
// turn written at once after each (the index starts a step only once the store has been quiet for
// a moment, so that one does not meet it). Beside each time, the program's CPU from the turn's
// run.start line to its run.finished (_cpu_ms). Aim: the turn after 0.5 s within 1.3x of the one
// after 3 s (the medians of the rounds, and round by round).
//
// BM_BackToBackTurnsBesideTheIndex: a conversation grown by 500 back-to-back turns (1,000
// messages), then 500 more, each timed from its run.start line to its model request, and the
// entries the history index has left, read every 50 turns: the index keeps up with the turns (its
// backlog stays within a few hundred entries) while it costs them little; beside the times, each
// turn's CPU from its run.start line to its run.finished (turn_cpu_ms). The timed turns run
// twice, on the folder as grown and, prefixed earlier_, on a copy of it made into what the build
// before the turn reads' indexes left (its start here makes them). Aim: paired with the code
// before, the turns' time to their request within 1.1x, on both folders.
//
// BM_InitReplyAfterBackToBackTurns: 5,000 back-to-back turns (10,000 messages), then the program
// started again on the folder at once: process start to the runtime.init reply, the first start
// and several more (each ended right after its reply, so the backlog stays as it was). Aim: within
// 50 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "program_conversation.hpp"
#include "run_lines.hpp"
#include "runtime_child.hpp"

namespace bench_index_behind_turns {
namespace {

using namespace kovra;
using kovra::bench::conversation::Clock;
using kovra::bench::conversation::Conversation;
using kovra::bench::conversation::index_backlog;
using kovra::bench::conversation::ms_between;
using kovra::bench::conversation::report;
using kovra::bench::conversation::spread;

bool verbose() { return std::getenv("KOVRA_BENCH_VERBOSE") != nullptr; }

// A conversation grown by `turns` back-to-back turns in a folder of its own, then a pause, then a
// turn and one more right after it: their times to their model requests.
struct Paused {
  double after_pause = 0;
  double at_once = 0;
  double after_pause_cpu = 0, at_once_cpu = 0;  // the program's CPU ms from run.start to run.finished
  std::int64_t behind = 0;  // entries the index had left when the turn was written
};

Paused turn_after(int turns, std::chrono::milliseconds pause) {
  bench::Folder folder;
  Conversation program(folder.path());
  int n = 0;
  while (n < turns) (void)program.turn(n++);
  std::this_thread::sleep_for(pause);
  Paused out;
  if (verbose()) out.behind = index_backlog(folder.path(), program.id());
  out.after_pause = program.turn(n++);
  out.after_pause_cpu = program.turn_cpu_ms();
  out.at_once = program.turn(n++);
  out.at_once_cpu = program.turn_cpu_ms();
  program.close();
  return out;
}

void BM_TurnAfterAPause(benchmark::State& state) {
  const int grown = bench::sized(500, 20);
  const int rounds = bench::sized(5, 1);
  std::vector<double> after_3s, after_half, at_once, ratios, after_3s_cpu, after_half_cpu, at_once_cpu;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const Paused half = turn_after(grown, std::chrono::milliseconds(500));
      const Paused long_pause = turn_after(grown, std::chrono::seconds(3));
      after_half.push_back(half.after_pause);
      after_3s.push_back(long_pause.after_pause);
      at_once.push_back(half.at_once);
      at_once.push_back(long_pause.at_once);
      ratios.push_back(half.after_pause / long_pause.after_pause);
      after_half_cpu.push_back(half.after_pause_cpu);
      after_3s_cpu.push_back(long_pause.after_pause_cpu);
      at_once_cpu.push_back(half.at_once_cpu);
      at_once_cpu.push_back(long_pause.at_once_cpu);
      if (verbose()) {
        std::fprintf(stderr,
                     "round %d: after 0.5 s %.1f ms (%lld entries behind), after 3 s %.1f ms (%lld behind), "
                     "at once %.1f / %.1f ms\n",
                     r + 1, half.after_pause, static_cast<long long>(half.behind), long_pause.after_pause,
                     static_cast<long long>(long_pause.behind), half.at_once, long_pause.at_once);
      }
    }
  }
  report(state, "after_3s_ms", after_3s);
  report(state, "after_half_s_ms", after_half);
  report(state, "at_once_ms", at_once);
  report(state, "half_to_3s", ratios);
  report(state, "after_3s_cpu_ms", after_3s_cpu);
  report(state, "after_half_s_cpu_ms", after_half_cpu);
  report(state, "at_once_cpu_ms", at_once_cpu);
  const double long_median = spread(after_3s).median;
  state.counters["half_to_3s_of_medians"] = long_median > 0 ? spread(after_half).median / long_median : 0;
}
BENCHMARK(BM_TurnAfterAPause)->Iterations(1)->Unit(benchmark::kSecond);

// Back-to-back turns with the index fed beside them, in a conversation already grown: each turn's
// time to its model request, and the entries the index had left, read every 50 turns.
struct BackToBack {
  std::vector<double> times, later, backlog, cpu;

  void report_as(benchmark::State& state, const std::string& prefix) const {
    report(state, prefix + "turn_ms", times);
    report(state, prefix + "turn_cpu_ms", cpu);
    report(state, prefix + "later_half_turn_ms", later);
    double sum = 0;
    for (double t : later) sum += t;
    state.counters[prefix + "later_half_turn_ms_mean"] = later.empty() ? 0 : sum / static_cast<double>(later.size());
    report(state, prefix + "backlog_entries", backlog);
    state.counters[prefix + "backlog_entries_last"] = backlog.empty() ? 0 : backlog.back();
  }
};

BackToBack back_to_back(const std::filesystem::path& folder, const std::string& conversation_id, int from,
                        int turns) {
  BackToBack out;
  Conversation program(folder, conversation_id);
  for (int n = from; n < from + turns; ++n) {
    const double t = program.turn(n);
    out.times.push_back(t);
    out.cpu.push_back(program.turn_cpu_ms());
    if (n >= from + turns / 2) out.later.push_back(t);
    if ((n - from + 1) % 50 == 0) out.backlog.push_back(static_cast<double>(index_backlog(folder, conversation_id)));
  }
  program.close();
  return out;
}

void BM_BackToBackTurnsBesideTheIndex(benchmark::State& state) {
  const int turns = bench::sized(500, 30);
  BackToBack fresh, earlier;
  for (auto _ : state) {
    bench::Folder folder, earlier_folder;
    std::string conversation_id;
    {
      Conversation program(folder.path());
      for (int n = 0; n < turns; ++n) (void)program.turn(n);
      conversation_id = program.id();
      program.close();
    }
    kovra::bench::conversation::copy_as_earlier_build(folder.path(), earlier_folder.path());
    fresh = back_to_back(folder.path(), conversation_id, turns, turns);
    earlier = back_to_back(earlier_folder.path(), conversation_id, turns, turns);
  }
  fresh.report_as(state, "");
  earlier.report_as(state, "earlier_");
}
BENCHMARK(BM_BackToBackTurnsBesideTheIndex)->Iterations(1)->Unit(benchmark::kSecond);

std::string init_line(const std::filesystem::path& dir) {
  return R"({"id":"init","method":"runtime.init","params":{"protocol_version":3,"key":")" + std::string(64, 'a') +
         R"(","data_dir":")" + dir.string() + R"(","node":"/usr/bin/node","worker":"w"}})" + "\n";
}

// Process start to the runtime.init reply; the program is ended right after it.
double start_to_init_reply(const std::filesystem::path& dir) {
  const std::string init = init_line(dir);
  const auto started = Clock::now();
  auto child = bench::start_runtime();
  bench::check(::write(child.in, init.data(), init.size()) == static_cast<ssize_t>(init.size()), "send init");
  const bool replied = bench::await_reply(child.out).has_value();
  const auto replied_at = Clock::now();
  bench::stop_runtime(child);
  bench::check(replied, "the init reply");
  return ms_between(started, replied_at);
}

void BM_InitReplyAfterBackToBackTurns(benchmark::State& state) {
  const int turns = bench::sized(5000, 30);
  const int starts = bench::sized(9, 3);
  std::vector<double> each;
  double first = 0;
  std::int64_t behind = 0;
  for (auto _ : state) {
    bench::Folder folder;
    std::string conversation_id;
    {
      Conversation program(folder.path());
      for (int n = 0; n < turns; ++n) (void)program.turn(n);
      conversation_id = program.id();
      program.close();
    }
    first = start_to_init_reply(folder.path());
    each.push_back(first);
    for (int s = 1; s < starts; ++s) each.push_back(start_to_init_reply(folder.path()));
    behind = index_backlog(folder.path(), conversation_id);
  }
  state.counters["first_start_ms"] = first;
  report(state, "start_to_init_reply_ms", each);
  state.counters["index_backlog_entries"] = static_cast<double>(behind);
}
BENCHMARK(BM_InitReplyAfterBackToBackTurns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_index_behind_turns
