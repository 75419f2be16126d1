#pragma once
// One conversation driven through the built runtime program over stdio, turn after turn, against
// the loopback provider, which answers each model request at once: a compaction's summary request
// with a summary, a turn's own request with a one-line answer, whose arrival is the turn's time.
// Its runs are a person's: their model takes tools, so each writes what such a run writes (its
// evidence note, tens of kilobytes once the conversation is long, among them). With the entries
// the history index has left, read beside the running program, the folder as an earlier build
// left it, and the spread of a figure's values as the benchmarks report it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/earlier_schema.hpp"
#include "e2e/run_session.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "run_lines.hpp"
#include "runtime_child.hpp"

namespace kovra::bench::conversation {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Entries of the conversation the index has not reached yet, read through a connection of our own
// while the program runs (the database is in WAL mode).
inline std::int64_t index_backlog(const std::filesystem::path& dir, const std::string& conversation_id) {
  auto db = sqlite::Database::open((dir / "state.sqlite").string());
  check(db.has_value() && db->key(crypto::SecretBuffer(std::string(64, 'a'))).has_value(), "open the state");
  auto status = agent_history::index::status(*db, agent_history::IndexLayout::desktop, conversation_id);
  check(status.has_value(), "index status");
  return std::max(status->at("pending_entries").as_int64(), status->at("journal_through_sequence").as_int64() -
                                                                 status->at("indexed_through_sequence").as_int64());
}

// The state database of `from` (the program not running) copied into `to` as the build before
// the turn reads' indexes left it: the next start there makes them after the rows, as a person's
// first start of this build does. Another build's folder (KOVRA_BENCH_RUNTIME) is copied as that
// build wrote it: its schema is its own, which this build's change need not fit.
inline void copy_as_earlier_build(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from / "state.sqlite", to / "state.sqlite");
  if (other_runtime()) return;
  check(e2e::as_earlier_build(to), "the earlier build's schema");
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// <name>_min, _median and _max.
inline void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
  const Spread s = spread(values);
  state.counters[name + "_min"] = s.min;
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_max"] = s.max;
}

// The program on one conversation of `dir`: a new one unless `conversation_id` names one.
class Conversation {
 public:
  explicit Conversation(const std::filesystem::path& dir, std::string conversation_id = {})
      : session_(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       runtime_program().string()),
                 dir, provider_),
        conversation_id_(std::move(conversation_id)) {
    provider_.forget_bodies();
    check(session_.ready(), "runtime ready");
    pin(pid());
  }

  const std::string& id() const { return conversation_id_; }
  int pid() { return session_.program().pid(); }

  // The CPU the program took from the last turn's run.start line to its run.finished, all threads.
  double turn_cpu_ms() const { return turn_cpu_ms_; }
  // The minor page faults the program took over the same span.
  double turn_faults() const { return turn_faults_; }

  // One turn to its run.finished; answers the time from its run.start line to its model request.
  double turn(int n) {
    static constexpr const char* kLine =
        ": one line of a long conversation, about as long as a person's short question.";
    const bool first = conversation_id_.empty();
    if (first) provider_.push(testing::FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Bench\"})"})));
    top_up();
    auto params = e2e::RunSession::start_params("Question number " + std::to_string(n) + kLine, request_id(n));
    params["settings"].as_object()["supports_tools"] = true;
    if (!first) params["conversation_id"] = conversation_id_;
    const std::string id = "s" + std::to_string(n);
    {
      std::lock_guard lock(clock_->mutex);
      clock_->armed = true;
    }
    const double cpu_before = cpu_ms(pid());
    const double faults_before = minor_faults(pid());
    const auto sent = Clock::now();
    check(session_.program().send(e2e::request(id, "run.start", params)), "send run.start");
    const auto run = read_until_finished(session_.program(), id, first);
    turn_cpu_ms_ = cpu_ms(pid()) - cpu_before;
    turn_faults_ = minor_faults(pid()) - faults_before;
    if (first) conversation_id_ = run.conversation_id;
    std::lock_guard lock(clock_->mutex);
    check(!clock_->armed, "the turn's model request");
    return ms_between(sent, clock_->at);
  }

  void close() {
    session_.program().close_input();
    check(session_.program().wait_exit(std::chrono::seconds(120)) == 0, "exit");
  }

 private:
  struct RequestClock {
    std::mutex mutex;
    bool armed = false;
    Clock::time_point at;
  };

  static bool is_summary(const testing::RecordedRequest& request) {
    return request.body.find("Keep the complete JSON within an estimated budget of") != std::string::npos;
  }

  static testing::FakeReply summary_reply() {
    return testing::FakeReply::events(e2e::answer_frames(
        "resp_s", {R"({\"goal\":\"Answer the questions\",\"constraints_and_decisions\":[],)"
                   R"(\"completed\":[],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                   R"(\"exact_details_and_refs\":[]})"}));
  }

  void top_up() {
    while (pushed_ < provider_.request_count() + 8) {
      provider_.push([clock = clock_](const testing::RecordedRequest& request) {
        if (is_summary(request)) return summary_reply();
        std::lock_guard lock(clock->mutex);
        if (clock->armed) clock->at = request.received;
        clock->armed = false;
        return testing::FakeReply::events(e2e::answer_frames("resp_a", {"Answer"}));
      });
      ++pushed_;
    }
  }

  testing::FakeProvider provider_;
  e2e::RunSession session_;
  std::string conversation_id_;
  std::shared_ptr<RequestClock> clock_ = std::make_shared<RequestClock>();
  std::size_t pushed_ = 0;
  double turn_cpu_ms_ = 0;
  double turn_faults_ = 0;
};

}  // namespace kovra::bench::conversation
