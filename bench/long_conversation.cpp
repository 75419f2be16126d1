// One long conversation through the built runtime program over stdio, against the loopback
// provider: what the process holds, and how soon a turn reaches the model, as the conversation
// grows. A person keeps one conversation open for weeks; neither may grow with it.
//
// BM_TurnAtLength: a conversation of 100, 1,000 or 10,000 one-line messages in the program's own
// shape (a run per question, its answer in that run; written with the store's writers while the
// program is stopped, then indexed so the history index has nothing left to do), the program
// started on it, one turn that compacts it as a long conversation is, then turns timed from the
// run.start line to the provider's request; after them the program's VmRSS and RssAnon. Aim: a
// turn at 10,000 messages within 1.5x of one at 100, RSS at 10,000 within 1.2x of 1,000 and at
// most 100 MB.
//
// BM_BackToBackTurns: 5,000 one-line turns one after another in one conversation (10,000
// messages), the program's resident memory read at 500 turns (1,000 messages), after every 1,000,
// and once more after it rested a moment with no run active. Aim: RssAnon after 5,000 turns
// within 1.2x of after 1,000, RSS at 10,000 messages within 1.2x of 1,000 and at most 100 MB.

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
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// The key the end-to-end driver's `runtime.init` gives the program.
const std::string kKey(64, 'a');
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
  bool armed = false;
  Clock::time_point at;
};

// The runtime program on a conversation, signed in to the loopback provider, every model request
// answered as the model would: a summary request with its summary, any other with a one-line
// answer.
class Conversation {
 public:
  explicit Conversation(const std::filesystem::path& dir, std::string conversation_id = {})
      : session_(dir, provider_), conversation_id_(std::move(conversation_id)) {
    provider_.forget_bodies();
    bench::check(session_.ready(), "runtime ready");
  }

  const std::string& id() const { return conversation_id_; }
  int pid() { return session_.program().pid(); }

  // One turn to its run.finished; answers the time from its run.start line to its model request.
  double turn(int n) {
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
    const auto sent = Clock::now();
    bench::check(session_.program().send(e2e::request(id, "run.start", params)), "send run.start");
    const std::string run_id = wait_finished(id, first);
    bench::check(provider_.request_count() > before, "a model request");
    if (first) return std::chrono::duration<double, std::milli>(provider_.requests_since(before).front().received - sent).count();
    std::lock_guard lock(clock_->mutex);
    bench::check(!clock_->armed, "the turn's model request");
    return std::chrono::duration<double, std::milli>(clock_->at - sent).count();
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
          if (clock->armed) clock->at = request.received;
          clock->armed = false;
        }
        return FakeReply::events(e2e::answer_frames("resp_a", {"Answer"}));
      });
      ++pushed_;
    }
  }

  // Reads lines until the start's reply and its run's run.finished (in either order) came; the
  // first turn of a conversation also waits for its title. Answers the run's id.
  std::string wait_finished(const std::string& id, bool first) {
    std::string run_id;
    std::set<std::string> finished;
    bool titled = !first;
    while (run_id.empty() || !finished.contains(run_id) || !titled) {
      auto text = session_.program().read_line(std::chrono::seconds(60));
      bench::check(text.has_value(), "a line of the program");
      const json::Value line = e2e::parse(*text);
      if (!line.is_object()) continue;
      const auto& object = line.as_object();
      if (const auto* reply = object.if_contains("id"); reply != nullptr && *reply == json::Value(id)) {
        if (!object.contains("result")) throw std::runtime_error("run.start refused: " + *text);
        run_id = std::string(object.at("result").at("run_id").as_string());
        if (first) conversation_id_ = std::string(object.at("result").at("conversation_id").as_string());
        continue;
      }
      const auto* event = object.if_contains("event");
      if (event == nullptr || !event->is_object()) continue;
      const auto& kind = event->at("kind");
      if (kind == json::Value("run.finished")) finished.insert(std::string(event->at("run_id").as_string()));
      if (kind == json::Value("conversation.changed")) titled = true;
    }
    if (first) pushed_ = provider_.request_count();
    return run_id;
  }

  FakeProvider provider_;
  e2e::RunSession session_;
  std::string conversation_id_;
  std::shared_ptr<RequestClock> clock_ = std::make_shared<RequestClock>();
  std::size_t pushed_ = 0;
};

// `count` one-line messages appended to the conversation in the program's shape: each question
// the request of a run of its own, its answer the model's message in that run, which then
// completes; all of it in one transaction through the store's own writers, with the settings of
// the conversation's first run. The program must not be running.
void fill_history(const std::filesystem::path& dir, const std::string& conversation_id, int count) {
  const auto first_run = e2e::stored_rows(dir, "SELECT id FROM runs ORDER BY rowid LIMIT 1");
  bench::check(first_run.size() == 1, "the first run");
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto opened = runtime::program::open_state_database(dir / "state.sqlite", crypto::SecretBuffer(kKey), {},
                                                      runtime::store::history_index::schema_hooks());
  bench::check(opened.has_value(), "open the state database");
  auto store = std::make_shared<runtime::store::Store>(std::move(*opened));
  auto feed = std::make_shared<runtime::store::EventFeed>([](std::span<json::Object>) {});
  auto jobs = std::make_shared<runtime::store::Jobs>(runtime::store::Jobs{store, feed, runtime.blocking_executor()});
  auto write = [conversation_id, first_run_id = first_run.front(), count](runtime::store::Store::Locked& locked) -> Result<void> {
    auto& db = locked.connection();
    runtime::store::RunOptions options;
    KOVRA_TRY(options.settings, runtime::store::run_settings(db, first_run_id));
    KOVRA_TRY(options.permissions, runtime::store::run_permissions(db, first_run_id));
    for (int i = 0; i + 1 < count; i += 2) {
      const std::string question = "Question number " + std::to_string(i) + kLine;
      const std::string request = "history-" + std::to_string(i);
      KOVRA_TRY(const auto run,
                runtime::store::start_run(locked, conversation_id, request, "history", question, options, {}));
      json::Object part{{"kind", "text"}, {"text", "Answer number " + std::to_string(i + 1) + kLine}};
      json::Object message{{"role", "assistant"}, {"parts", json::Array{json::Value(std::move(part))}}};
      auto appended = runtime::store::append_transcript(db, conversation_id, run.run_id, "message", message);
      if (!appended) return std::move(appended).error();
      KOVRA_TRY_VOID(runtime::store::finish_run(locked, run.run_id, "completed"));
    }
    return {};
  };
  auto done = runtime.block_on(runtime::store::run_job(jobs, runtime::store::JobKind::transaction, std::move(write)));
  bench::check(done.has_value(), "fill the history");
  jobs.reset();
  store.reset();
  runtime.join();
}

// Brings the history index up to date, so the program's index has nothing left to do.
void index_completely(const std::filesystem::path& dir, const std::string& conversation_id) {
  auto db = sqlite::Database::open((dir / "state.sqlite").string());
  bench::check(db.has_value() && db->key(crypto::SecretBuffer(kKey)).has_value(), "open the state database");
  async::CancellationToken never;
  for (;;) {
    auto status = agent_history::index::reconcile(*db, agent_history::IndexLayout::desktop, conversation_id, never);
    bench::check(status.has_value(), "reconcile");
    if (status->at("complete").as_bool()) return;
  }
}

// A conversation of `messages` messages in a fresh folder, its first turn run by the program.
std::string conversation_of(const std::filesystem::path& dir, int messages) {
  std::string id;
  {
    Conversation first(dir);
    (void)first.turn(0);
    id = first.id();
    first.close();
  }
  fill_history(dir, id, std::max(0, messages - 2));
  index_completely(dir, id);
  return id;
}

// Figures of the lengths measured so far, for the ratios the longest one reports.
std::map<int, double>& figures(const std::string& name) {
  static std::map<std::string, std::map<int, double>> all;
  return all[name];
}

void BM_TurnAtLength(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int turns = bench::sized(12, 3);
  std::vector<double> to_request;
  Resident after;
  for (auto _ : state) {
    bench::Folder folder;
    const std::string id = conversation_of(folder.path(), messages);
    Conversation program(folder.path(), id);
    int n = 1;
    (void)program.turn(n++);  // reads the whole conversation, and compacts a long one
    for (int i = 0; i < turns; ++i) to_request.push_back(program.turn(n++));
    after = resident(program.pid());
    program.close();
  }
  const double turn_ms = median(to_request);
  state.counters["start_to_request_ms"] = turn_ms;
  state.counters["fastest_start_to_request_ms"] = *std::min_element(to_request.begin(), to_request.end());
  state.counters["rss_mb"] = after.rss_mb;
  state.counters["rss_anon_mb"] = after.anon_mb;
  figures("turn")[messages] = turn_ms;
  figures("rss")[messages] = after.rss_mb;
  const auto& turn = figures("turn");
  const auto& rss = figures("rss");
  if (messages == 10000 && turn.contains(100)) state.counters["turn_10000_to_100"] = turn_ms / turn.at(100);
  if (messages == 10000 && rss.contains(1000)) state.counters["rss_10000_to_1000"] = after.rss_mb / rss.at(1000);
}
BENCHMARK(BM_TurnAtLength)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(100);
      b->Arg(1000);
      if (!bench::quick()) b->Arg(10000);
    })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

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
      const double ms = program.turn(n);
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
