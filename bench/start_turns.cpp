// The first turns after a start: a conversation grown by real turns through the built runtime
// program over stdio (against the loopback provider, which answers at once), back to back, to 100,
// 1,000 and 10,000 messages, and the program closed at once; then the program started again on
// the folder: once right after that burst, then in rounds once its history index has caught up,
// each start followed by two turns in the conversation, the second a second after the first. A
// person reopens the app and goes on where they left off: the first turn should cost what the next
// one does, and a start should not set the index to work.
//
// BM_FirstTurnsAfterAStart/<messages>: per round, the time from each turn's run.start line to its
// model request (min, median, max of the rounds), and the CPU the history index's thread took from
// the start until three seconds after the second turn; beside them the same CPU for two turns a
// second apart without a start, on the quiet index (what the two turns' own entries cost it), the
// entries the index had left when the burst ended and the CPU it took after the start that
// followed. Aims: at 10,000 messages the first turn within 2x of the second; the index's CPU after
// a start on a quiet index within what the two turns cost without one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "run_lines.hpp"
#include "runtime_child.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace bench_start_turns {
namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr const char* kLine = ": one line of a long conversation, about as long as a person's short question.";

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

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

// Entries of the conversation the index has not reached yet, read through a connection of our own
// while the program runs (the database is in WAL mode).
std::int64_t index_backlog(const std::filesystem::path& dir, const std::string& conversation_id) {
  auto db = sqlite::Database::open((dir / "state.sqlite").string());
  bench::check(db.has_value() && db->key(crypto::SecretBuffer(std::string(64, 'a'))).has_value(), "open the state");
  auto status = agent_history::index::status(*db, agent_history::IndexLayout::desktop, conversation_id);
  bench::check(status.has_value(), "index status");
  return std::max(status->at("pending_entries").as_int64(), status->at("journal_through_sequence").as_int64() -
                                                                 status->at("indexed_through_sequence").as_int64());
}

bool is_summary(const RecordedRequest& request) {
  return request.body.find("Keep the complete JSON within an estimated budget of") != std::string::npos;
}

FakeReply summary_reply() {
  return FakeReply::events(e2e::answer_frames(
      "resp_s", {R"({\"goal\":\"Answer the questions\",\"constraints_and_decisions\":[],)"
                 R"(\"completed\":[],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                 R"(\"exact_details_and_refs\":[]})"}));
}

// The program on one conversation of `dir` (a new one unless `conversation_id` names it), each
// model request answered at once: a compaction's summary request with a summary, the turn's own
// request with a one-line answer, whose arrival is the turn's time.
class Conversation {
 public:
  Conversation(const std::filesystem::path& dir, std::string conversation_id)
      : session_(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       bench::runtime_program().string()),
                 dir, provider_),
        conversation_id_(std::move(conversation_id)) {
    provider_.forget_bodies();
    bench::check(session_.ready(), "runtime ready");
  }

  const std::string& id() const { return conversation_id_; }
  int pid() { return session_.program().pid(); }

  // One turn to its run.finished; answers the time from its run.start line to its model request.
  double turn(int n) {
    const bool first = conversation_id_.empty();
    if (first) provider_.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Bench\"})"})));
    top_up();
    auto params = e2e::RunSession::start_params("Question number " + std::to_string(n) + kLine, bench::request_id(n));
    if (!first) params["conversation_id"] = conversation_id_;
    const std::string id = "s" + std::to_string(n);
    {
      std::lock_guard lock(clock_->mutex);
      clock_->armed = true;
    }
    const auto sent = Clock::now();
    bench::check(session_.program().send(e2e::request(id, "run.start", params)), "send run.start");
    const auto run = bench::read_until_finished(session_.program(), id, first);
    if (first) conversation_id_ = run.conversation_id;
    std::lock_guard lock(clock_->mutex);
    bench::check(!clock_->armed, "the turn's model request");
    return ms_between(sent, clock_->at);
  }

  void close() {
    session_.program().close_input();
    bench::check(session_.program().wait_exit(std::chrono::seconds(120)) == 0, "exit");
  }

 private:
  struct RequestClock {
    std::mutex mutex;
    bool armed = false;
    Clock::time_point at;
  };

  void top_up() {
    while (pushed_ < provider_.request_count() + 8) {
      provider_.push([clock = clock_](const RecordedRequest& request) {
        if (is_summary(request)) return summary_reply();
        std::lock_guard lock(clock->mutex);
        if (clock->armed) clock->at = request.received;
        clock->armed = false;
        return FakeReply::events(e2e::answer_frames("resp_a", {"Answer"}));
      });
      ++pushed_;
    }
  }

  FakeProvider provider_;
  e2e::RunSession session_;
  std::string conversation_id_;
  std::shared_ptr<RequestClock> clock_ = std::make_shared<RequestClock>();
  std::size_t pushed_ = 0;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  const Spread s = spread(values);
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_max"] = s.max;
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
  double index_cpu = 0;
};

TwoTurns two_turns(Conversation& program, int& n, double index_cpu_before) {
  TwoTurns out;
  out.first = program.turn(n++);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.second = program.turn(n++);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.index_cpu = index_cpu_seconds(program.pid()) - index_cpu_before;
  return out;
}

void BM_FirstTurnsAfterAStart(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int rounds = bench::sized(5, 1);
  std::vector<double> first, second, ratio, index_cpu;
  double index_cpu_unstarted = 0, index_cpu_after_burst = 0, backlog_at_close = 0;
  for (auto _ : state) {
    bench::Folder folder;
    std::string conversation_id;
    int n = 0;
    {
      Conversation program(folder.path(), "");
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
    for (int r = 0; r < rounds; ++r) {
      Conversation program(folder.path(), conversation_id);
      const TwoTurns t = two_turns(program, n, 0);
      first.push_back(t.first);
      second.push_back(t.second);
      ratio.push_back(t.first / t.second);
      index_cpu.push_back(t.index_cpu);
      if (verbose()) {
        std::fprintf(stderr, "%d messages, round %d: first %.1f ms, second %.1f ms, index %.3f CPU-s\n", messages,
                     r + 1, t.first, t.second, t.index_cpu);
      }
      settle(program);
      // In the last round, two turns more on the quiet index without a start: their own entries.
      if (r + 1 == rounds) {
        index_cpu_unstarted = two_turns(program, n, index_cpu_seconds(program.pid())).index_cpu;
        settle(program);
      }
      program.close();
    }
  }
  report(state, "first_turn_ms", first);
  report(state, "second_turn_ms", second);
  report(state, "first_to_second", ratio);
  report(state, "index_cpu_s_after_start", index_cpu);
  state.counters["index_cpu_s_without_start"] = index_cpu_unstarted;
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
