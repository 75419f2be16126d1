// The history index after a burst of turns: a conversation whose first turn ran through the built
// runtime program, then 5,000 one-line turns written back to back with the store's own transcript
// writer (history_turns.hpp: a run through the program stores its whole request too, which for
// thousands of turns would take gigabytes of disk). The turns leave the index as far behind as
// back-to-back runs do: the index only works while the store is quiet.
// The program is started again on it and left alone. Measured, in wall seconds and in CPU seconds
// of the whole runtime process: from the start until the index holds every entry (and the CPU per
// entry), until the process falls quiet (the full-text merges done too), and the CPU it uses over
// the idle stretch that follows. Last, the model searches those turns; the hits are printed as a
// digest, which a change to how the index is written must leave as it was. Aim: no CPU at all once
// drained; the drain's own CPU has no bound (it is spent while no request waits, and must not slow
// the turns: BM_TurnAfterAPause).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "history_turns.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

using bench::history_turns::kRareWord;
using bench::history_turns::question;

constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr auto kPatience = std::chrono::minutes(15);

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

sqlite::Database open_state(const std::filesystem::path& dir) {
  auto db = sqlite::Database::open((dir / "state.sqlite").string());
  bench::check(db.has_value() && db->key(crypto::SecretBuffer(std::string(64, 'a'))).has_value(), "open the state");
  return std::move(*db);
}

void append_turns(const std::filesystem::path& dir, const std::string& conversation_id, const std::string& run_id,
                  int from, int turns) {
  auto db = open_state(dir);
  bench::history_turns::append(db, conversation_id, run_id, from, turns);
}

// How far the runtime's index has come, read through a connection of our own while the program
// runs (the database is in WAL mode: reading takes nothing from it).
struct Progress {
  std::int64_t pending = 0;
  bool complete = false;
};

Progress progress(const std::filesystem::path& dir, const std::string& conversation_id) {
  auto db = open_state(dir);
  auto status = agent_history::index::status(db, agent_history::IndexLayout::desktop, conversation_id);
  bench::check(status.has_value(), "index status");
  // Every new entry is queued as it is written, so the queue is the backlog; the cursor tells the
  // same should the queue ever be kept otherwise.
  const auto behind =
      status->at("journal_through_sequence").as_int64() - status->at("indexed_through_sequence").as_int64();
  return {std::max(status->at("pending_entries").as_int64(), behind), status->at("complete").as_bool()};
}

json::Object turn_params(const std::string& prompt, int n, const std::string& conversation_id) {
  auto params = e2e::RunSession::start_params(prompt, bench::request_id(n));
  if (!conversation_id.empty()) params["conversation_id"] = conversation_id;
  return params;
}

void run_to_end(e2e::RunSession& session, const json::Object& params, std::string& conversation_id) {
  auto started = session.start(params);
  bench::check(started.has_value(), "run start");
  if (conversation_id.empty()) conversation_id = std::string(started->at("conversation_id").as_string());
  bench::check(session.event_of(std::string(started->at("run_id").as_string()), "run.finished").has_value(),
               "run finished");
}

// The first turn through the program: the conversation, its run and its title.
std::string first_turn(const std::filesystem::path& dir, FakeProvider& provider) {
  provider.push(FakeReply::events(e2e::answer_frames("resp_0", {"Answer 0: noted."})));
  provider.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"B\"})"})));
  e2e::RunSession session(dir, provider);
  bench::check(session.ready(), "runtime ready");
  std::string conversation_id;
  run_to_end(session, turn_params(question(0), 0, conversation_id), conversation_id);
  bench::check(session.read_until([](const json::Value& l) {
    const auto* e = l.is_object() ? l.as_object().if_contains("event") : nullptr;
    return e != nullptr && e->at("kind") == json::Value("conversation.changed");
  }).has_value(), "title");
  session.program().close_input();
  bench::check(session.program().wait_exit() == 0, "exit");
  return conversation_id;
}

// A turn whose model searches the conversation for the rare word; answers the search's result.
json::Value search_turn(e2e::RunSession& session, FakeProvider& provider, int n, std::string conversation_id) {
  const json::Value arguments = json::Object{{"query", kRareWord}, {"limit", 20}};
  provider.push(FakeReply::events(e2e::call_frames("resp_s", {{"call_s", "conversation_search", arguments}})));
  json::Value found;
  provider.push([&found](const RecordedRequest& request) {
    if (auto output = e2e::call_output(request.body, "call_s")) found = std::move(*output);
    return FakeReply::events(e2e::answer_frames("resp_e", {"Found it."}));
  });
  auto params = turn_params("Where did I mention the " + std::string(kRareWord) + "?", n, conversation_id);
  params["settings"].as_object()["supports_tools"] = true;
  // Room for the whole conversation: no summary request comes before the search.
  params["settings"].as_object()["context_window"] = 1000000;
  run_to_end(session, params, conversation_id);
  return found;
}

// What of a search's answer must not change: each hit's place, source and text, in order.
std::string hits_digest(const json::Value& result, std::size_t& count) {
  count = 0;
  const auto* data = json::member(result, "data");
  const auto* entries = data != nullptr ? json::member(*data, "entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return "none";
  std::string material;
  for (const auto& hit : entries->as_array()) {
    ++count;
    for (const char* name : {"sequence", "source", "excerpt"}) {
      if (const auto* value = json::member(hit, name)) material += json::to_string(*value);
      material += '|';
    }
    material += '\n';
  }
  return sha256_hex(material).substr(0, 16);
}

void BM_IndexDrainAfterBackToBackTurns(benchmark::State& state) {
  const int turns = bench::sized(5000, 100);
  const auto idle_window = std::chrono::seconds(bench::sized(30, 2));
  for (auto _ : state) {
    FakeProvider provider;
    bench::Folder folder;
    const std::string conversation_id = first_turn(folder.path(), provider);
    const auto run_id = e2e::stored_rows(folder.path(), "SELECT id FROM runs LIMIT 1");
    bench::check(run_id.size() == 1, "the first run");
    append_turns(folder.path(), conversation_id, run_id.front(), 1, turns);
    const Progress behind = progress(folder.path(), conversation_id);

    const auto started = Clock::now();
    e2e::RunSession session(folder.path(), provider);
    bench::check(session.ready(), "runtime ready");
    const int pid = session.program().pid();
    Progress now = progress(folder.path(), conversation_id);
    while (!now.complete && Clock::now() - started < kPatience) {
      std::this_thread::sleep_for(kPoll);
      now = progress(folder.path(), conversation_id);
    }
    bench::check(now.complete, "the index caught up");
    const double complete_s = seconds_since(started);
    const double complete_cpu = bench::cpu_seconds(pid);
    (void)bench::wait_quiet(pid, kPatience - (Clock::now() - started));
    const double quiet_s = seconds_since(started);
    const double quiet_cpu = bench::cpu_seconds(pid);
    std::this_thread::sleep_for(idle_window);
    const double idle_cpu = bench::cpu_seconds(pid) - quiet_cpu;

    std::size_t hits = 0;
    const json::Value found = search_turn(session, provider, turns + 1, conversation_id);
    const std::string digest = hits_digest(found, hits);
    std::fprintf(stderr, "search over %d turns: %zu hits, digest %s\n", turns, hits, digest.c_str());
    if (hits == 0) std::fprintf(stderr, "%s\n", json::to_string(found).substr(0, 2000).c_str());
    bench::check(hits > 0, "the search found the rare word");

    state.counters["backlog_entries"] = static_cast<double>(behind.pending);
    state.counters["complete_s"] = complete_s;
    state.counters["complete_cpu_s"] = complete_cpu;
    state.counters["cpu_ms_per_entry"] =
        behind.pending > 0 ? 1000.0 * complete_cpu / static_cast<double>(behind.pending) : 0;
    state.counters["quiet_s"] = quiet_s;
    state.counters["quiet_cpu_s"] = quiet_cpu;
    state.counters["idle_cpu_pct"] = 100.0 * idle_cpu / std::chrono::duration<double>(idle_window).count();
    state.counters["search_hits"] = static_cast<double>(hits);
  }
}
BENCHMARK(BM_IndexDrainAfterBackToBackTurns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
