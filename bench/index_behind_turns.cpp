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
// a moment, so that one does not meet it). Aim: the turn after 0.5 s within 1.3x of the one after
// 3 s (the medians of the rounds, and round by round).
//
// BM_BackToBackTurnsBesideTheIndex: 500 back-to-back turns in one conversation (1,000 messages),
// each timed from its run.start line to its model request, and the entries the history index has
// left, read every 50 turns: the index keeps up with the turns (its backlog stays within a few
// hundred entries) while it costs them little. Aim: paired with the code before the index was
// given its share under load, the turns' time to their request within 1.1x.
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
#include "run_lines.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "runtime_child.hpp"

namespace bench_index_behind_turns {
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

bool is_summary(const RecordedRequest& request) {
  return request.body.find("Keep the complete JSON within an estimated budget of") != std::string::npos;
}

FakeReply summary_reply() {
  return FakeReply::events(e2e::answer_frames(
      "resp_s", {R"({\"goal\":\"Answer the questions\",\"constraints_and_decisions\":[],)"
                 R"(\"completed\":[],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                 R"(\"exact_details_and_refs\":[]})"}));
}

// The program on one conversation, each model request answered at once: a compaction's summary
// request with a summary, the turn's own request with a one-line answer, whose arrival is the
// turn's time.
class Conversation {
 public:
  // The program beside this benchmark's build tree, so that a copy of the two measures its own.
  explicit Conversation(const std::filesystem::path& dir)
      : session_(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       bench::runtime_program().string()),
                 dir, provider_) {
    provider_.forget_bodies();
    bench::check(session_.ready(), "runtime ready");
  }

  const std::string& id() const { return conversation_id_; }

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
    wait_finished(id, first);
    std::lock_guard lock(clock_->mutex);
    bench::check(!clock_->armed, "the turn's model request");
    return ms_between(sent, clock_->at);
  }

  void close() {
    session_.program().close_input();
    bench::check(session_.program().wait_exit(std::chrono::seconds(60)) == 0, "exit");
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

  void wait_finished(const std::string& id, bool first) {
    const auto run = bench::read_until_finished(session_.program(), id, first);
    if (first) conversation_id_ = run.conversation_id;
  }

  FakeProvider provider_;
  e2e::RunSession session_;
  std::string conversation_id_;
  std::shared_ptr<RequestClock> clock_ = std::make_shared<RequestClock>();
  std::size_t pushed_ = 0;
};

// A conversation grown by `turns` back-to-back turns in a folder of its own, then a pause, then a
// turn and one more right after it: their times to their model requests.
struct Paused {
  double after_pause = 0;
  double at_once = 0;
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
  out.at_once = program.turn(n++);
  program.close();
  return out;
}

void BM_TurnAfterAPause(benchmark::State& state) {
  const int grown = bench::sized(500, 20);
  const int rounds = bench::sized(5, 1);
  std::vector<double> after_3s, after_half, at_once, ratios;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const Paused half = turn_after(grown, std::chrono::milliseconds(500));
      const Paused long_pause = turn_after(grown, std::chrono::seconds(3));
      after_half.push_back(half.after_pause);
      after_3s.push_back(long_pause.after_pause);
      at_once.push_back(half.at_once);
      at_once.push_back(long_pause.at_once);
      ratios.push_back(half.after_pause / long_pause.after_pause);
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
  const double long_median = spread(after_3s).median;
  state.counters["half_to_3s_of_medians"] = long_median > 0 ? spread(after_half).median / long_median : 0;
}
BENCHMARK(BM_TurnAfterAPause)->Iterations(1)->Unit(benchmark::kSecond);

// Back-to-back turns with the index fed beside them: each turn's time to its model request and the
// entries the index had left, read every 50 turns, in one conversation grown by `turns` turns.
void BM_BackToBackTurnsBesideTheIndex(benchmark::State& state) {
  const int turns = bench::sized(500, 30);
  std::vector<double> times, later;
  std::vector<double> backlog;
  for (auto _ : state) {
    bench::Folder folder;
    Conversation program(folder.path());
    for (int n = 0; n < turns; ++n) {
      const double t = program.turn(n);
      times.push_back(t);
      if (n >= turns / 2) later.push_back(t);
      if ((n + 1) % 50 == 0) backlog.push_back(static_cast<double>(index_backlog(folder.path(), program.id())));
    }
    program.close();
  }
  report(state, "turn_ms", times);
  report(state, "later_half_turn_ms", later);
  double sum = 0;
  for (double t : later) sum += t;
  state.counters["later_half_turn_ms_mean"] = later.empty() ? 0 : sum / static_cast<double>(later.size());
  report(state, "backlog_entries", backlog);
  state.counters["backlog_entries_last"] = backlog.empty() ? 0 : backlog.back();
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
