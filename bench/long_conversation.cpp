// One long conversation through the built runtime program over stdio, against the loopback
// provider: what the process holds, and how soon a turn reaches the model, as the conversation
// grows. A person keeps one conversation open for weeks; neither may grow with it.
//
// BM_TurnAtLength: one conversation grown by real turns (a question and its answer, two messages
// a turn, each turn's run writing what a run writes) from its first turn to 100, 1,000 and 10,000
// messages, back to back. At each length, once the history index has caught up and the process
// has fallen quiet, rounds of one turn after a pause of a second, as a person types and reads:
// the time from the run.start line to the model request (min, median and max of the rounds), the
// CPU the process took for the turn (from the end of the one before, so the index's work on the
// turn before is counted too), the request's size, and after the rounds the program's VmRSS and
// RssAnon. Aim: a turn at 10,000 messages within 1.5x of one at 1,000, RSS at 10,000 within 1.2x
// of 1,000 and at most 100 MB.
//
// BM_BackToBackTurns: 5,000 one-line turns one after another in one conversation (10,000
// messages), the program's resident memory read at 500 turns (1,000 messages), after every 1,000,
// and once more after it rested a moment with no run active. Aim: RssAnon after 5,000 turns
// within 1.2x of after 1,000, RSS at 10,000 messages within 1.2x of 1,000 and at most 100 MB.
//
// KOVRA_BENCH_RUNTIME names another build's program to pair with, KOVRA_BENCH_RUNTIME_CPU the core
// each program runs on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "run_lines.hpp"
#include "runtime_child.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr const char* kLine = ": one line of a long conversation, about as long as a person's short question.";

struct Resident {
  double rss_mb = 0;
  double anon_mb = 0;
};

Resident resident(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Resident out;
  for (std::string line; std::getline(status, line);) {
    const auto field = [&line](std::string_view name, double& into) {
      if (line.rfind(name, 0) == 0) into = std::stod(line.substr(name.size())) / 1024.0;
    };
    field("VmRSS:", out.rss_mb);
    field("RssAnon:", out.anon_mb);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

bool is_summary(const RecordedRequest& request) {
  return request.body.find("Keep the complete JSON within an estimated budget of") != std::string::npos;
}

// The summary a compaction asks for, as the model writes it.
FakeReply summary_reply() {
  return FakeReply::events(e2e::answer_frames(
      "resp_s", {R"({\"goal\":\"Answer the questions\",\"constraints_and_decisions\":[],)"
                 R"(\"completed\":[],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                 R"(\"exact_details_and_refs\":[]})"}));
}

// When the armed turn's model request came: the first request after the arming that is not a
// compaction's summary request.
struct RequestClock {
  std::mutex mutex;
  int pid = 0;
  bool armed = false;
  Clock::time_point at;
  double cpu_s = 0;  // the program's, when the request came
  std::size_t bytes = 0;
};

// One turn as the benchmark saw it: from its run.start line to its model request, the CPU the
// program took meanwhile, and the request's body.
struct Turn {
  Clock::time_point sent;
  double to_request_ms = 0;
  double cpu_to_request_ms = 0;
  std::size_t request_bytes = 0;
};

// The runtime program on a conversation, signed in to the loopback provider, every model request
// answered as the model would: a summary request with its summary, any other with a one-line
// answer.
class Conversation {
 public:
  explicit Conversation(const std::filesystem::path& dir, std::string conversation_id = {})
      : session_(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       bench::runtime_program().string()),
                 dir, provider_),
        conversation_id_(std::move(conversation_id)) {
    provider_.forget_bodies();
    bench::check(session_.ready(), "runtime ready");
    bench::pin(pid());
    clock_->pid = pid();
  }

  const std::string& id() const { return conversation_id_; }
  int pid() { return session_.program().pid(); }

  // One turn to its run.finished.
  Turn turn(int n) {
    const bool first = conversation_id_.empty();
    if (first) {
      provider_.push(FakeReply::events(e2e::answer_frames("resp_0", {"Hi"})));
      provider_.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Bench\"})"})));
    } else {
      top_up();
    }
    auto params = e2e::RunSession::start_params("Question number " + std::to_string(n) + kLine, bench::request_id(n));
    if (!first) params["conversation_id"] = conversation_id_;
    const std::string id = "s" + std::to_string(n);
    {
      std::lock_guard lock(clock_->mutex);
      clock_->armed = !first;
    }
    const std::size_t before = provider_.request_count();
    const double cpu = bench::cpu_seconds(pid());
    const auto sent = Clock::now();
    bench::check(session_.program().send(e2e::request(id, "run.start", params)), "send run.start");
    const std::string run_id = wait_finished(id, first);
    bench::check(provider_.request_count() > before, "a model request");
    const auto ms = [sent](Clock::time_point at) {
      return std::chrono::duration<double, std::milli>(at - sent).count();
    };
    if (first) return {sent, ms(provider_.requests_since(before).front().received), 0, 0};
    std::lock_guard lock(clock_->mutex);
    bench::check(!clock_->armed, "the turn's model request");
    return {sent, ms(clock_->at), 1000.0 * (clock_->cpu_s - cpu), clock_->bytes};
  }

  void close() {
    session_.program().close_input();
    bench::check(session_.program().wait_exit(std::chrono::seconds(60)) == 0, "exit");
  }

 private:
  // Answers for the requests a turn may make, a compaction's rounds included.
  void top_up() {
    while (pushed_ < provider_.request_count() + 24) {
      provider_.push([clock = clock_](const RecordedRequest& request) {
        if (is_summary(request)) return summary_reply();
        {
          std::lock_guard lock(clock->mutex);
          if (clock->armed) {
            clock->at = request.received;
            clock->cpu_s = bench::cpu_seconds(clock->pid);
            clock->bytes = request.body.size();
          }
          clock->armed = false;
        }
        return FakeReply::events(e2e::answer_frames("resp_a", {"Answer"}));
      });
      ++pushed_;
    }
  }

  // The run of request `id`, once finished; the first turn of a conversation names it.
  std::string wait_finished(const std::string& id, bool first) {
    const auto run = bench::read_until_finished(session_.program(), id, first);
    if (first) conversation_id_ = run.conversation_id;
    if (first) pushed_ = provider_.request_count();
    return run.run_id;
  }

  FakeProvider provider_;
  e2e::RunSession session_;
  std::string conversation_id_;
  std::shared_ptr<RequestClock> clock_ = std::make_shared<RequestClock>();
  std::size_t pushed_ = 0;
};

struct Figures {
  std::vector<double> to_request_ms;
  std::vector<double> cpu_to_request_ms;
  std::vector<double> cpu_ms;
  std::size_t request_bytes = 0;
  Resident after;
};

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

void wait_quiet(Conversation& program) {
  bench::check(bench::wait_quiet(program.pid(), std::chrono::minutes(15)), "the program fell quiet");
}

// The conversation grown by back-to-back turns through one program to each of `lengths` in turn;
// each length but the last is kept as it was, the program stopped and its folder copied. Answers
// the programs started on each kept copy, and the growing one, each past a first turn of its own.
std::vector<std::unique_ptr<Conversation>> grown(const std::vector<int>& lengths, std::vector<bench::Folder>& folders,
                                                 int& n) {
  bench::Folder& growing_folder = folders.back();
  auto growing = std::make_unique<Conversation>(growing_folder.path());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    while (2 * n < lengths[i]) (void)growing->turn(n++);
    if (i + 1 == lengths.size()) break;
    const std::string id = growing->id();
    growing->close();
    std::filesystem::copy(growing_folder.path(), folders[i].path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    growing = std::make_unique<Conversation>(growing_folder.path(), id);
  }
  std::vector<std::unique_ptr<Conversation>> programs;
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    programs.push_back(std::make_unique<Conversation>(folders[i].path(), growing->id()));
  }
  programs.push_back(std::move(growing));
  // The first turn after a start reads the whole conversation; the rounds measure the ones after.
  for (auto& program : programs) (void)program->turn(n++);
  return programs;
}

void BM_TurnAtLength(benchmark::State& state) {
  const std::vector<int> lengths = bench::quick() ? std::vector<int>{20, 60} : std::vector<int>{100, 1000, 10000};
  const int rounds = bench::sized(15, 2);
  std::vector<Figures> at(lengths.size());
  for (auto _ : state) {
    std::vector<bench::Folder> folders(lengths.size());
    int n = 0;
    auto programs = grown(lengths, folders, n);
    std::vector<double> cpu_before(programs.size());
    for (auto& program : programs) wait_quiet(*program);
    // The lengths take their turns in rounds, so that whatever else the machine does falls on all
    // of them alike; a turn comes once its program has been idle for a second, its history index
    // done with the turn before.
    for (int r = 0; r <= rounds; ++r) {
      for (std::size_t i = 0; i < programs.size(); ++i) {
        wait_quiet(*programs[i]);
        const double cpu = bench::cpu_seconds(programs[i]->pid());
        if (r > 0) at[i].cpu_ms.push_back(1000.0 * (cpu - cpu_before[i]));
        if (r == rounds) continue;
        cpu_before[i] = cpu;
        const Turn turn = programs[i]->turn(n++);
        at[i].to_request_ms.push_back(turn.to_request_ms);
        at[i].cpu_to_request_ms.push_back(turn.cpu_to_request_ms);
        at[i].request_bytes = std::max(at[i].request_bytes, turn.request_bytes);
      }
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
      at[i].after = resident(programs[i]->pid());
      programs[i]->close();
    }
  }
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Figures& figures = at[i];
    const std::string suffix = "_" + std::to_string(lengths[i]);
    const auto& ms = figures.to_request_ms;
    state.counters["to_request_ms_min" + suffix] = *std::min_element(ms.begin(), ms.end());
    state.counters["to_request_ms" + suffix] = median(ms);
    state.counters["to_request_ms_max" + suffix] = *std::max_element(ms.begin(), ms.end());
    state.counters["cpu_to_request_ms" + suffix] = mean(figures.cpu_to_request_ms);
    state.counters["cpu_ms_per_turn" + suffix] = mean(figures.cpu_ms);
    state.counters["request_kb" + suffix] = static_cast<double>(figures.request_bytes) / 1000.0;
    state.counters["rss_mb" + suffix] = figures.after.rss_mb;
    state.counters["rss_anon_mb" + suffix] = figures.after.anon_mb;
  }
  const Figures& longest = at.back();
  const Figures& before = at[at.size() - 2];
  state.counters["turn_longest_to_before"] = median(longest.to_request_ms) / median(before.to_request_ms);
  state.counters["rss_longest_to_before"] = longest.after.rss_mb / before.after.rss_mb;
}
BENCHMARK(BM_TurnAtLength)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BackToBackTurns(benchmark::State& state) {
  const int turns = bench::sized(5000, 60);
  const int every = turns / 5;
  std::map<int, Resident> at;  // after that many turns
  Resident rested;
  std::vector<double> first_turns, last_turns;
  for (auto _ : state) {
    bench::Folder folder;
    Conversation program(folder.path());
    for (int n = 0; n < turns; ++n) {
      const double ms = program.turn(n).to_request_ms;
      if (n >= 40 && n < 50) first_turns.push_back(ms);
      if (n >= turns - 10) last_turns.push_back(ms);
      const int done = n + 1;
      if (done == turns / 10 || done % every == 0) at[done] = resident(program.pid());
    }
    // Once no run is active the runtime gives the allocator's free pages back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rested = resident(program.pid());
    program.close();
  }
  const Resident& at_tenth = at.at(turns / 10);
  const Resident& at_fifth = at.at(every);
  const Resident& at_end = at.at(turns);
  for (const auto& [done, figure] : at) {
    state.counters["rss_mb_" + std::to_string(done) + "_turns"] = figure.rss_mb;
    state.counters["rss_anon_mb_" + std::to_string(done) + "_turns"] = figure.anon_mb;
  }
  state.counters["rss_mb_rested"] = rested.rss_mb;
  state.counters["rss_anon_mb_rested"] = rested.anon_mb;
  state.counters["rss_last_to_tenth"] = at_end.rss_mb / at_tenth.rss_mb;
  state.counters["rss_anon_last_to_fifth"] = at_end.anon_mb / at_fifth.anon_mb;
  state.counters["turn_ms_at_100_messages"] = median(first_turns);
  state.counters["turn_ms_at_end"] = median(last_turns);
}
BENCHMARK(BM_BackToBackTurns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
