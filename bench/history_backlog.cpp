// Turns while the history index has a long way to go: a conversation whose first turn ran through
// the built runtime program, then grew by thousands of back-to-back turns written with the store's
// own transcript writer and not yet indexed. The program is started again on it and ten more turns
// run at once, while the index thread works through the backlog (the model takes 150 ms to answer,
// a quiet store the index uses); each turn's time to its provider request is compared with a turn
// of the same conversation once the index has caught up. Also
// measured: the end of input right after the last reply to the process's exit, with the index
// still busy and with it idle. Aim: each busy turn within 2x of an idle one, exit within 50 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace bench_history_backlog {
namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// About 5 KB of text an answer: a full step (128 entries) is then ~640 KB to index.
constexpr int kAnswerWords = 600;
constexpr auto kModelTime = std::chrono::milliseconds(150);

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

sqlite::Database open_journal(const std::filesystem::path& dir) {
  auto db = sqlite::Database::open((dir / "state.sqlite").string());
  bench::check(db.has_value() && db->key(crypto::SecretBuffer(std::string(64, 'a'))).has_value(), "open the journal");
  return std::move(*db);
}

json::Value assistant_payload(const std::string& text) {
  json::Object part;
  part["kind"] = "text";
  part["text"] = text;
  json::Object message;
  message["role"] = "assistant";
  message["parts"] = json::Array{json::Value(std::move(part))};
  return message;
}

// An answer of a few hundred characters whose words vary from turn to turn, as answers do: the
// full-text indexes grow with every one.
std::string answer_text(int n) {
  static constexpr std::string_view kWords[] = {"weather", "river", "garden", "market", "letter", "engine",
                                                "window", "harbour", "ladder", "meadow", "silver", "pocket"};
  std::string text = "Earlier answer number " + std::to_string(n) + ":";
  for (int w = 0; w < kAnswerWords; ++w) {
    text += ' ';
    text += kWords[static_cast<std::size_t>(n * 7 + w * 3) % std::size(kWords)];
    text += std::to_string((n + w) % 97);
  }
  return text;
}

// `turns` turns appended to the conversation in one transaction, as a run writes them.
void append_turns(const std::filesystem::path& dir, const std::string& conversation_id, const std::string& run_id,
                  int turns) {
  auto db = open_journal(dir);
  bench::check(db.exec("BEGIN IMMEDIATE").has_value(), "begin");
  for (int n = 0; n < turns; ++n) {
    const auto asked = runtime::store::append_transcript(
        db, conversation_id, run_id, "message",
        runtime::store::user_message_payload("Earlier question number " + std::to_string(n) + " about the weather"));
    const auto answered = runtime::store::append_transcript(
        db, conversation_id, run_id, "message",
        assistant_payload(answer_text(n)));
    bench::check(asked.has_value() && answered.has_value(), "append a turn");
  }
  bench::check(db.exec("COMMIT").has_value(), "commit");
}

// Brings the conversation's index up to date on the program's behalf, while it is not running.
void index_completely(const std::filesystem::path& dir, const std::string& conversation_id) {
  auto db = open_journal(dir);
  async::CancellationToken never;
  for (;;) {
    auto status = agent_history::index::reconcile(db, agent_history::IndexLayout::desktop, conversation_id, never);
    bench::check(status.has_value(), "reconcile");
    if (status->at("complete").as_bool()) return;
  }
}

struct Session {
  FakeProvider provider;
  std::unique_ptr<e2e::RunSession> program;
  std::string conversation_id;
  int next = 0;

  explicit Session(const std::filesystem::path& dir, std::string conversation = {})
      : program(std::make_unique<e2e::RunSession>(dir, provider)), conversation_id(std::move(conversation)) {
    bench::check(program->ready(), "runtime ready");
  }

  // One turn to its end; answers the time from the start request to the provider's request.
  double turn(int n) {
    const std::size_t before = provider.request_count();
    auto reply = FakeReply::events(e2e::answer_frames("resp_" + std::to_string(n), {"Answer " + std::to_string(n)}));
    // The model's time to answer leaves the store quiet, as a real model does: the index works then.
    reply.header_delay = kModelTime;
    provider.push(std::move(reply));
    if (conversation_id.empty())
      provider.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"B\"})"})));
    auto params = e2e::RunSession::start_params("Question " + std::to_string(n), bench::request_id(n));
    if (!conversation_id.empty()) params["conversation_id"] = conversation_id;
    const auto sent = Clock::now();
    auto started = program->start(params);
    bench::check(started.has_value(), "run start");
    if (conversation_id.empty()) conversation_id = std::string(started->at("conversation_id").as_string());
    bench::check(program->event_of(std::string(started->at("run_id").as_string()), "run.finished").has_value(),
                 "run finished");
    const auto requests = provider.requests_since(before);
    bench::check(!requests.empty(), "a request");
    return std::chrono::duration<double, std::milli>(requests.front().received - sent).count();
  }

  // From the end of input to the process's exit.
  double exit_ms() {
    const auto closed = Clock::now();
    program->program().close_input();
    const auto status = program->program().wait_exit(std::chrono::seconds(30));
    if (!status || *status != 0) std::fprintf(stderr, "%s\n", program->program().stderr_text().c_str());
    bench::check(status.has_value(), "exit");
    return ms_since(closed);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_TurnsBehindALongIndexBacklog(benchmark::State& state) {
  const int backlog_turns = bench::sized(5000, 200);
  const int measured_turns = bench::sized(10, 3);
  std::vector<double> busy, idle;
  double busy_exit = 0, idle_exit = 0;
  for (auto _ : state) {
    bench::Folder folder;
    std::string conversation_id;
    {
      Session first(folder.path());
      (void)first.turn(0);
      (void)first.program->read_until([](const json::Value& l) {
        const auto* e = l.is_object() ? l.as_object().if_contains("event") : nullptr;
        return e != nullptr && e->at("kind") == json::Value("conversation.changed");
      });
      conversation_id = first.conversation_id;
      (void)first.exit_ms();
    }
    const auto run_id = e2e::stored_rows(folder.path(), "SELECT id FROM runs LIMIT 1");
    bench::check(run_id.size() == 1, "the first run");
    append_turns(folder.path(), conversation_id, run_id.front(), backlog_turns);
    {
      Session behind(folder.path(), conversation_id);
      for (int n = 1; n <= measured_turns; ++n) busy.push_back(behind.turn(n));
      busy_exit = behind.exit_ms();
    }
    index_completely(folder.path(), conversation_id);
    {
      Session caught_up(folder.path(), conversation_id);
      for (int n = 1; n <= measured_turns; ++n) idle.push_back(caught_up.turn(100 + n));
      idle_exit = caught_up.exit_ms();
    }
  }
  if (std::getenv("KOVRA_BENCH_VERBOSE") != nullptr) {
    for (std::size_t i = 0; i < busy.size() && i < idle.size(); ++i) {
      std::fprintf(stderr, "turn %zu: busy %.1f ms, idle %.1f ms\n", i + 1, busy[i], idle[i]);
    }
  }
  const double idle_median = median(idle);
  state.counters["backlog_entries"] = 2.0 * backlog_turns;
  state.counters["idle_turn_ms"] = idle_median;
  state.counters["busy_turn_median_ms"] = median(busy);
  state.counters["busy_turn_max_ms"] = busy.empty() ? 0.0 : *std::max_element(busy.begin(), busy.end());
  state.counters["worst_busy_to_idle"] =
      idle_median > 0 ? *std::max_element(busy.begin(), busy.end()) / idle_median : 0;
  // The first turn of each program reads the whole conversation cold: it is compared with its like.
  state.counters["first_busy_to_first_idle"] = idle.empty() || idle.front() <= 0 ? 0 : busy.front() / idle.front();
  state.counters["exit_busy_ms"] = busy_exit;
  state.counters["exit_idle_ms"] = idle_exit;
}
BENCHMARK(BM_TurnsBehindALongIndexBacklog)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_history_backlog
