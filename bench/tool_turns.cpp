// One conversation whose turns use tools, as a person's afternoon of work does, through the built
// runtime program over stdio against the loopback provider, which answers at once: turn after
// turn in a cycle of eight, a plain answer, a file write (a new file each time), a read of the file
// written before, a sandboxed command over it (`cat f; ls | wc -l`), a search of the conversation
// for a word of four turns before, a plain answer, a search for the first turn's word, and a command
// that waits a moment (`echo; sleep 0.2`). Each turn's model request after a tool call carries the
// call's result, and the history compacts as the window fills (the provider answers summaries).
//
// BM_ToolTurns/<turns>/<beside>/<writes>: the conversation grown to 100, 500 and <turns> turns; at
// each, the time from the run.start line to the turn's first model request and to its
// run.finished, as the median of a whole cycle of turns each a moment after the one before, and the
// program's CPU for them (steadier than the times on a busy machine), with the size of the first
// request (the history the window holds: it grows until the history compacts). With
// <beside> 1 a plain turn of a second conversation comes before each turn (so what a run keeps of
// its own conversation is another's in between). With <writes> 1 every turn is a write of one
// file, with 2 a write of a new file (the smallest form of the slowdown: each write was compared
// with every earlier action); 0 is the cycle. Aim: both figures at <turns> within 1.5x of those at
// 100. With a new file each turn the open-work report lists every file and its full copy is
// stored whenever it changes; at each length the data folder's size and the stored tool outputs
// (rows and bytes) show whether those copies pile up (they grew as the square of the files, 404 MB
// after 1,500 turns) or only the few a live run may still read stay.
//
// BM_LongFolderTurn/<turns>: the cost of a long conversation's past, beside the cost of its
// request. One folder grown to <turns> turns (a second conversation's plain turn before each), a
// fresh one grown by whole cycles of the same turns only until its request is as large; then both
// programs started again, one core each, and a turn of each in turn, the same kind of turn at the
// same moment, for four cycles after one not counted: each folder's time to the request, to
// run.finished and CPU, the request's size beside them, and the long folder's over the fresh one's
// (the CPU also as the median of the ratios of turns paired by kind); the second conversation's
// turn is shown apart, its own length differing between the folders. Aim: within 1.1x.
// KOVRA_BENCH_LONG_FOLDERS names a folder to keep the two grown folders in, taken as they are by
// the runs after (folders another build grew are that build's, not this one's); a run that failed
// leaves them behind the record of their turns, so delete them then. Only the first measurement
// after growing is at the same request size (the fresh request grows on), so KOVRA_BENCH_GROW_ONLY
// stops after growing: copies of the two folders then measure there again.
//
// KOVRA_BENCH_RUNTIME names another build's program to pair with, KOVRA_BENCH_RUNTIME_CPU a core to
// pin the program to (the fresh folder's the next), KOVRA_BENCH_TOOL_TURNS the longest length.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite.hpp"
#include "program_conversation.hpp"
#include "runtime_child.hpp"

namespace bench_tool_turns {
namespace {

using namespace kovra;
using kovra::bench::conversation::Clock;
using kovra::bench::conversation::ms_between;
using kovra::bench::conversation::report;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr int kCycle = 8;
constexpr const char* kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron"};

std::string word(int turn) { return std::string(kWords[turn % kCycle]) + std::to_string(turn); }

bool is_title(const RecordedRequest& request) { return e2e::has(request.body, "concise semantic title"); }
bool is_summary(const RecordedRequest& request) {
  return e2e::has(request.body, "Keep the complete JSON within an estimated budget of");
}

FakeReply summary_reply() {
  return FakeReply::events(e2e::answer_frames(
      "resp_s", {R"({\"goal\":\"Work on the notes\",\"constraints_and_decisions\":[],)"
                 R"(\"completed\":[\"wrote notes\"],\"in_progress_and_blocked\":[],\"next_steps\":[],)"
                 R"(\"resources\":[],\"exact_details_and_refs\":[]})"}));
}

enum class Writes { cycle, one_file, new_files };

// A write of the one file every turn of a write-only conversation rewrites: its content never
// changes, so every write after the first names the hash it replaces.
e2e::ModelCall one_file_write(const std::string& id, int n) {
  const std::string content = "the one note\n";
  const json::Value replaced = n == 0 ? json::Value(nullptr) : json::Value(sha256_hex(content));
  return {id, "write", json::Object{{"path", "note.txt"}, {"expected_hash", replaced}, {"content", content}}};
}

// The call turn `n` asks for, none for a plain answer.
std::optional<e2e::ModelCall> call_of(int n, Writes writes) {
  const std::string id = "call_" + std::to_string(n);
  const auto new_file = [&] {
    return e2e::ModelCall{id, "write",
                          json::Object{{"path", "note-" + std::to_string(n) + ".txt"},
                                       {"expected_hash", nullptr},
                                       {"content", "a note about " + word(n) + "\n"}}};
  };
  if (writes == Writes::one_file) return one_file_write(id, n);
  if (writes == Writes::new_files) return new_file();
  switch (n % kCycle) {
    case 1:
      return new_file();
    case 2:
      return e2e::ModelCall{id, "read", json::Object{{"path", "note-" + std::to_string(n - 1) + ".txt"}}};
    case 3:
      return e2e::ModelCall{id, "exec",
                            json::Object{{"command", "cat note-" + std::to_string(n - 2) + ".txt; ls | wc -l"}}};
    case 4:
      return e2e::ModelCall{id, "conversation_search", json::Object{{"query", word(n - 4)}}};
    case 6:
      return e2e::ModelCall{id, "conversation_search", json::Object{{"query", word(0)}}};
    case 7:
      return e2e::ModelCall{id, "exec", json::Object{{"command", "echo; sleep 0.2"}}};
    default:
      return std::nullopt;
  }
}

// The model: a title or a summary when asked for one; otherwise the current turn's call, and its
// answer once the call's result came back. The first request of a turn is the one timed.
class Model {
 public:
  void arm(int turn, bool tools, Writes writes) {
    std::lock_guard lock(mutex_);
    turn_ = turn;
    tools_ = tools;
    writes_ = writes;
    armed_ = true;
  }

  int failed_calls() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // The first failed call's output, to say which one failed.
  std::string first_failure() {
    std::lock_guard lock(mutex_);
    return first_failure_;
  }

  Clock::time_point first_request() {
    std::lock_guard lock(mutex_);
    bench::check(!armed_, "the turn's model request");
    return at_;
  }

  // The size of the turn's first model request: the history the window holds then.
  std::size_t first_request_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  FakeReply answer(const RecordedRequest& request) {
    if (is_title(request)) return FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Notes\"})"}));
    if (is_summary(request)) return summary_reply();
    std::lock_guard lock(mutex_);
    if (armed_) {
      at_ = request.received;
      bytes_ = request.body.size();
    }
    armed_ = false;
    const auto call = tools_ ? call_of(turn_, writes_) : std::nullopt;
    const auto output = call ? e2e::call_output(request.body, call->call_id) : std::nullopt;
    if (call && !output) return FakeReply::events(e2e::call_frames("resp_c" + std::to_string(turn_), {*call}));
    // A call that failed would leave the conversation without the work it times.
    if (output && output->is_object() && output->as_object().at("outcome") != json::Value("succeeded")) {
      if (failed_++ == 0) first_failure_ = "turn " + std::to_string(turn_) + ": " + json::to_string(*output);
    }
    return FakeReply::events(e2e::answer_frames("resp_a" + std::to_string(turn_), {"Answer " + word(turn_)}));
  }

 private:
  std::mutex mutex_;
  int turn_ = 0;
  bool tools_ = false;
  Writes writes_ = Writes::cycle;
  bool armed_ = false;
  int failed_ = 0;
  std::string first_failure_;
  std::size_t bytes_ = 0;
  Clock::time_point at_;
};

std::filesystem::path made(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  return folder;
}

// The data folder's bytes, and the rows and payload bytes of its stored tool outputs, read through
// a connection of our own while the program runs (the database is in WAL mode).
struct Stored {
  double folder_mb = 0;
  double outputs_rows = 0;
  double outputs_mb = 0;
};

Stored stored_in(const std::filesystem::path& state) {
  Stored out;
  std::error_code failed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state, failed)) {
    if (entry.is_regular_file(failed)) out.folder_mb += static_cast<double>(entry.file_size(failed)) / 1e6;
  }
  auto db = sqlite::Database::open((state / "state.sqlite").string());
  bench::check(db.has_value() && db->key(crypto::SecretBuffer(std::string(64, 'a'))).has_value(), "open the state");
  auto stmt = db->prepare("SELECT count(*), COALESCE(sum(length(CAST(payload AS BLOB))),0) FROM tool_outputs");
  bench::check(stmt.has_value(), "the tool outputs' read");
  auto row = stmt->step();
  bench::check(row.has_value() && *row, "the tool outputs' row");
  out.outputs_rows = static_cast<double>(stmt->column_int64(0));
  out.outputs_mb = static_cast<double>(stmt->column_int64(1)) / 1e6;
  return out;
}

struct Timing {
  double to_request = 0;
  double whole = 0;
  double cpu = 0;  // the program's, from the run.start line to its run.finished
  double request_kb = 0;
};

using Conversations = std::array<std::string, 2>;

class Session {
 public:
  // The program on `dir`, pinned to the `core`th core after KOVRA_BENCH_RUNTIME_CPU's, going on
  // with `conversations` (the worked one and the one beside it) where they are named, after the
  // `steps` steps (a turn of each) the folder has had, whose request ids are not taken again.
  explicit Session(const std::filesystem::path& dir, int core = 0, Conversations conversations = {}, int steps = 0)
      : state_(dir / "state"),
        workspace_(made(dir / "work")),
        session_(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                       bench::runtime_program().string()),
                 dir / "state", provider_) {
    provider_.forget_bodies();
    provider_.otherwise([model = model_](const RecordedRequest& request) { return model->answer(request); });
    bench::check(session_.ready(), "runtime ready");
    bench::pin(session_.program().pid(), core);
    conversations_ = std::move(conversations);
    next_request_ = 2 * steps + 1;
  }

  const Conversations& conversations() const { return conversations_; }

  // The first turn of a new conversation, a plain answer (its title asked for beside it); the
  // conversation is left after it.
  Timing new_conversation_turn(int n) {
    const Conversations kept = conversations_;
    conversations_[1].clear();
    const Timing t = turn(1, n, false);
    conversations_ = kept;
    return t;
  }

  // One turn of conversation `which` (0 the worked one, 1 the one beside it) to its run.finished.
  Timing turn(int which, int n, bool tools, Writes writes = Writes::cycle) {
    auto params = e2e::RunSession::shell_params("Turn " + std::to_string(n) + ": go on with the notes.",
                                                bench::request_id(next_request_++), "scoped", workspace_);
    auto& conversation = conversations_[which];
    if (!conversation.empty()) params["conversation_id"] = conversation;
    const bool first = conversation.empty();
    model_->arm(n, tools, writes);
    const std::string id = "s" + std::to_string(next_request_);
    const double cpu_before = bench::cpu_ms(session_.program().pid());
    const auto sent = Clock::now();
    bench::check(session_.program().send(e2e::request(id, "run.start", params)), "send run.start");
    const auto run = read_until_finished(id, first);
    const auto finished = Clock::now();
    const double cpu = bench::cpu_ms(session_.program().pid()) - cpu_before;
    if (first) conversation = run;
    if (model_->failed_calls() != 0) {
      throw std::runtime_error("a call of the turns failed, " + model_->first_failure());
    }
    return {ms_between(sent, model_->first_request()), ms_between(sent, finished), cpu,
            static_cast<double>(model_->first_request_bytes()) / 1024.0};
  }

  Stored stored() const { return stored_in(state_); }

  void close() {
    session_.program().close_input();
    bench::check(session_.program().wait_exit(std::chrono::seconds(120)) == 0, "exit");
  }

 private:
  // Reads until the reply and its run's run.finished came (and, on a conversation's first turn,
  // its title), in either order; the run must have completed. Answers the conversation.
  std::string read_until_finished(const std::string& id, bool first) {
    std::string run_id, conversation_id;
    std::map<std::string, bool> finished;  // run, completed
    bool titled = !first;
    while (run_id.empty() || !finished.contains(run_id) || !titled) {
      auto text = session_.program().read_line(std::chrono::seconds(60));
      bench::check(text.has_value(), "a line of the program");
      const json::Value line = e2e::parse(*text);
      if (!line.is_object()) continue;
      const auto& object = line.as_object();
      if (const auto* reply = object.if_contains("id"); reply != nullptr && *reply == json::Value(id)) {
        if (!object.contains("result")) throw std::runtime_error("run.start refused: " + *text);
        run_id = e2e::text_of(object.at("result").at("run_id"));
        conversation_id = e2e::text_of(object.at("result").at("conversation_id"));
        continue;
      }
      const auto* event = object.if_contains("event");
      if (event == nullptr || !event->is_object()) continue;
      const auto& kind = event->at("kind");
      if (kind == json::Value("conversation.changed")) titled = true;
      if (kind == json::Value("run.finished")) {
        finished[e2e::text_of(event->at("run_id"))] = event->at("data").at("status") == json::Value("completed");
      }
    }
    bench::check(finished[run_id], "the turn completed");
    return conversation_id;
  }

  std::filesystem::path state_;
  std::filesystem::path workspace_;
  FakeProvider provider_;
  std::shared_ptr<Model> model_ = std::make_shared<Model>();
  e2e::RunSession session_;
  Conversations conversations_;
  int next_request_ = 1;
};

void BM_ToolTurns(benchmark::State& state) {
  const int last = static_cast<int>(state.range(0));
  const bool beside = state.range(1) != 0;
  const auto writes = static_cast<Writes>(state.range(2));
  std::vector<int> at = {std::min(100, last), std::min(500, last), last};
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (auto _ : state) {
    bench::Folder folder;
    Session session(folder.path());
    int n = 0;
    for (std::size_t point = 0; point < at.size(); ++point) {
      std::vector<double> request, whole, cpu, kilobytes;
      while (n < at[point]) {
        if (beside) session.turn(1, n, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Timing t = session.turn(0, n, true, writes);
        // The last whole cycle before the point.
        if (n >= at[point] - kCycle) {
          request.push_back(t.to_request);
          whole.push_back(t.whole);
          cpu.push_back(t.cpu);
          kilobytes.push_back(t.request_kb);
        }
        ++n;
      }
      const std::string name = "at_" + std::to_string(at[point]) + "_";
      report(state, name + "request_ms", request);
      report(state, name + "turn_ms", whole);
      report(state, name + "request_kb", kilobytes);
      // The clock's ticks are 10 ms: the mean over the cycle.
      double cpu_sum = 0;
      for (const double c : cpu) cpu_sum += c;
      state.counters[name + "turn_cpu_ms_mean"] = cpu.empty() ? 0 : cpu_sum / static_cast<double>(cpu.size());
      const Stored stored = session.stored();
      state.counters[name + "folder_mb"] = stored.folder_mb;
      state.counters[name + "tool_outputs_rows"] = stored.outputs_rows;
      state.counters[name + "tool_outputs_mb"] = stored.outputs_mb;
    }
    session.close();
  }
}
// The longest length, 1,500 unless KOVRA_BENCH_TOOL_TURNS names another (a build that slows down
// with the conversation's past may need hours to reach it).
int longest() {
  const char* turns = std::getenv("KOVRA_BENCH_TOOL_TURNS");
  return turns != nullptr && std::atoi(turns) > 0 ? std::atoi(turns) : bench::sized(1500, 24);
}

BENCHMARK(BM_ToolTurns)
    ->Args({longest(), 0, 0})
    ->Args({longest(), 1, 0})
    ->Args({longest(), 1, 1})
    ->Args({longest(), 1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double mean_of(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

// A turn of the conversation beside and the worked conversation's turn after it.
struct Step {
  Timing beside, worked;
};

// One folder's turns as measured: each turn's figures, in the order they came.
struct Measured {
  std::vector<double> request, whole, cpu, kilobytes;
  std::vector<double> beside_cpu, beside_kilobytes;  // the turn of the conversation beside, before

  void add(const Timing& t) {
    request.push_back(t.to_request);
    whole.push_back(t.whole);
    cpu.push_back(t.cpu);
    kilobytes.push_back(t.request_kb);
  }
  void add(const Step& s) {
    add(s.worked);
    beside_cpu.push_back(s.beside.cpu);
    beside_kilobytes.push_back(s.beside.request_kb);
  }
};

// Each turn's figure over the other folder's turn of the same kind at the same moment. Their
// median stands against what the mean of either folder's turns suffers: the one turn a log
// checkpoint or an index merge of the store happened to fall in.
std::vector<double> paired_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

// A turn of the worked conversation after one of the conversation beside it, as the folders grew.
Step step(Session& session, int n) {
  Step out;
  out.beside = session.turn(1, n, false);
  out.worked = session.turn(0, n, true);
  return out;
}

// Grows the fresh folder by whole cycles until a cycle's median request reaches nine tenths of
// `kilobytes` (or `most` turns). Answers the turns it took.
int grow_to_request(Session& session, double kilobytes, int most) {
  int n = 0;
  while (n < most) {
    std::vector<double> cycle;
    for (int i = 0; i < kCycle; ++i, ++n) cycle.push_back(step(session, n).worked.request_kb);
    if (median_of(cycle) >= 0.9 * kilobytes) break;
  }
  return n;
}

// Where the two folders of BM_LongFolderTurn are and how far each has grown: kept beside them when
// KOVRA_BENCH_LONG_FOLDERS names a folder, so that later runs (a profile, another change of the
// same build) take them as they are instead of growing them again.
struct GrownFolders {
  std::filesystem::path root;
  Conversations long_ids, fresh_ids;
  int long_n = 0, fresh_n = 0;

  std::filesystem::path long_dir() const { return root / "long"; }
  std::filesystem::path fresh_dir() const { return root / "fresh"; }
  std::filesystem::path record() const { return root / "grown.txt"; }

  bool read() {
    std::ifstream in(record());
    return static_cast<bool>(in >> long_ids[0] >> long_ids[1] >> long_n >> fresh_ids[0] >> fresh_ids[1] >> fresh_n);
  }
  void write() const {
    std::ofstream(record()) << long_ids[0] << ' ' << long_ids[1] << ' ' << long_n << ' ' << fresh_ids[0] << ' '
                            << fresh_ids[1] << ' ' << fresh_n << '\n';
  }
};

void grow(GrownFolders& folders, int turns) {
  double long_kb = 0;
  {
    Session session(folders.long_dir());
    std::vector<double> last_cycle;
    for (int n = 0; n < turns; ++n) {
      const Timing t = step(session, n).worked;
      if (n >= turns - kCycle) last_cycle.push_back(t.request_kb);
    }
    long_kb = median_of(last_cycle);
    folders.long_ids = session.conversations();
    folders.long_n = turns;
    session.close();
  }
  Session session(folders.fresh_dir(), 1);
  folders.fresh_n = grow_to_request(session, long_kb, turns);
  folders.fresh_ids = session.conversations();
  session.close();
}

// The two folders, in KOVRA_BENCH_LONG_FOLDERS when it names a folder (grown there unless they
// are), in `scratch` otherwise.
GrownFolders grown_folders(std::optional<bench::Folder>& scratch, int turns) {
  GrownFolders folders;
  const char* kept = std::getenv("KOVRA_BENCH_LONG_FOLDERS");
  if (kept != nullptr && *kept != '\0') {
    folders.root = made(kept);
  } else {
    folders.root = scratch.emplace().path();
  }
  if (!folders.read()) {
    grow(folders, turns);
    folders.write();
  }
  return folders;
}

// KOVRA_BENCH_GROW_ONLY set: the folders are grown and kept as they are, not measured, so that
// copies of them measure at the same request size as often as wanted.
bool grow_only() {
  const char* only = std::getenv("KOVRA_BENCH_GROW_ONLY");
  const char* kept = std::getenv("KOVRA_BENCH_LONG_FOLDERS");
  return only != nullptr && *only != '\0' && kept != nullptr && *kept != '\0';
}

void BM_LongFolderTurn(benchmark::State& state) {
  const int grown = static_cast<int>(state.range(0));
  constexpr int kRounds = 4;  // measured cycles on each folder
  for (auto _ : state) {
    std::optional<bench::Folder> scratch;
    GrownFolders folders = grown_folders(scratch, grown);
    const int fresh_turns = folders.fresh_n;
    if (grow_only()) {
      state.counters["fresh_turns"] = fresh_turns;
      continue;
    }
    // Both programs started again on their folders; a turn of each in turn, the same kind of turn
    // at the same moment, after a cycle of each that is not counted.
    Session long_session(folders.long_dir(), 0, folders.long_ids, folders.long_n);
    Session fresh_session(folders.fresh_dir(), 1, folders.fresh_ids, folders.fresh_n);
    int& long_n = folders.long_n;
    int& fresh_n = folders.fresh_n;
    while (long_n % kCycle != fresh_n % kCycle) step(long_session, long_n++);
    Measured on_long, on_fresh;
    for (int i = 0; i < (kRounds + 1) * kCycle; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Step l = step(long_session, long_n++);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Step f = step(fresh_session, fresh_n++);
      if (i < kCycle) continue;
      on_long.add(l);
      on_fresh.add(f);
    }
    long_session.close();
    fresh_session.close();
    folders.write();
    for (const auto& [name, m] : {std::pair{"long_", &on_long}, std::pair{"fresh_", &on_fresh}}) {
      report(state, std::string(name) + "request_ms", m->request);
      report(state, std::string(name) + "turn_ms", m->whole);
      report(state, std::string(name) + "request_kb", m->kilobytes);
      state.counters[std::string(name) + "turn_cpu_ms_mean"] = mean_of(m->cpu);
      // The conversation beside differs in length between the folders, so its turn is no pair.
      state.counters[std::string(name) + "beside_cpu_ms_mean"] = mean_of(m->beside_cpu);
      state.counters[std::string(name) + "beside_request_kb_median"] = median_of(m->beside_kilobytes);
    }
    state.counters["fresh_turns"] = fresh_turns;
    state.counters["long_over_fresh_request"] = median_of(on_long.request) / median_of(on_fresh.request);
    state.counters["long_over_fresh_turn"] = median_of(on_long.whole) / median_of(on_fresh.whole);
    state.counters["long_over_fresh_cpu"] = mean_of(on_long.cpu) / mean_of(on_fresh.cpu);
    state.counters["long_over_fresh_cpu_paired"] = median_of(paired_ratios(on_long.cpu, on_fresh.cpu));
    state.counters["long_over_fresh_request_kb"] = median_of(on_long.kilobytes) / median_of(on_fresh.kilobytes);
  }
}
BENCHMARK(BM_LongFolderTurn)->Arg(bench::sized(1500, 24))->Iterations(1)->Unit(benchmark::kSecond);

// BM_NewConversationOnALongFolder/<turns>: the first turn of a new conversation in the two folders
// of BM_LongFolderTurn (taken from KOVRA_BENCH_LONG_FOLDERS as they are, or grown), both programs
// started again, one core each, a new conversation in each in turn after one not counted: each
// folder's time to the request, to run.finished and CPU (the title's request is answered beside
// it), the folder's size beside them, and the long folder's over the fresh one's. The store's
// size is all that differs. Aim: within 1.1x.
void BM_NewConversationOnALongFolder(benchmark::State& state) {
  const int kRounds = bench::sized(8, 2);
  for (auto _ : state) {
    std::optional<bench::Folder> scratch;
    GrownFolders folders = grown_folders(scratch, static_cast<int>(state.range(0)));
    Session long_session(folders.long_dir(), 0, folders.long_ids, folders.long_n);
    Session fresh_session(folders.fresh_dir(), 1, folders.fresh_ids, folders.fresh_n);
    Measured on_long, on_fresh;
    for (int i = 0; i <= kRounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Timing l = long_session.new_conversation_turn(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Timing f = fresh_session.new_conversation_turn(i);
      if (i == 0) continue;
      on_long.add(l);
      on_fresh.add(f);
    }
    state.counters["long_folder_mb"] = long_session.stored().folder_mb;
    state.counters["fresh_folder_mb"] = fresh_session.stored().folder_mb;
    long_session.close();
    fresh_session.close();
    // Each step of a folder takes two request ids; a new conversation's turn took one.
    folders.long_n += kRounds + 1;
    folders.fresh_n += kRounds + 1;
    folders.write();
    for (const auto& [name, m] : {std::pair{"long_", &on_long}, std::pair{"fresh_", &on_fresh}}) {
      report(state, std::string(name) + "request_ms", m->request);
      report(state, std::string(name) + "turn_ms", m->whole);
      state.counters[std::string(name) + "request_kb"] = median_of(m->kilobytes);
      state.counters[std::string(name) + "turn_cpu_ms_mean"] = mean_of(m->cpu);
    }
    state.counters["long_over_fresh_request"] = median_of(on_long.request) / median_of(on_fresh.request);
    state.counters["long_over_fresh_turn"] = median_of(on_long.whole) / median_of(on_fresh.whole);
    state.counters["long_over_fresh_cpu"] = mean_of(on_long.cpu) / mean_of(on_fresh.cpu);
  }
}
BENCHMARK(BM_NewConversationOnALongFolder)
    ->Arg(bench::sized(1500, 24))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace bench_tool_turns
