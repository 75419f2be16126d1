// Whole runs through the built runtime program over its stdio wire, against the loopback provider:
// how soon the first streamed text reaches stdout after the provider sent it, what a one-turn run
// costs beyond the provider's own time, and how runs started together or ending together share
// the process. Also a cloud run's delegated `read` of a lent file, execute to answer, one after
// another: admission, the journal's three writes, the tool and the events of each call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/device_tools/device_admission.hpp"
#include "runtime_child.hpp"

namespace bench_run_wire {
namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string request_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

const json::Object* event_of(const json::Value& line) {
  if (!line.is_object()) return nullptr;
  const auto* event = line.as_object().if_contains("event");
  return event != nullptr && event->is_object() ? &event->as_object() : nullptr;
}

bool is_kind(const json::Value& line, std::string_view kind) {
  const auto* event = event_of(line);
  return event != nullptr && event->at("kind").as_string() == kind;
}

std::string run_of(const json::Value& line) {
  const auto* event = event_of(line);
  return event != nullptr && event->at("run_id").is_string() ? std::string(event->at("run_id").as_string()) : "";
}

// Whether the run's event of `kind` is among the lines read so far: a run's events need not wait for
// the reply to its start, and may come before it.
bool seen_event(const e2e::RunSession& session, const std::string& run_id, std::string_view kind) {
  for (const auto& event : session.events_seen()) {
    if (event.at("run_id") == json::Value(run_id) && event.at("kind").as_string() == kind) return true;
  }
  return false;
}

// Whether the run's event of `kind` has come, among the lines read so far or else the next ones.
bool saw_event(e2e::RunSession& session, const std::string& run_id, std::string_view kind) {
  return seen_event(session, run_id, kind) || session.event_of(run_id, kind).has_value();
}

// The text of every delta of the run read so far.
std::size_t streamed_text(const e2e::RunSession& session, const std::string& run_id) {
  std::size_t text = 0;
  for (const auto& event : session.events_seen()) {
    if (event.at("run_id") != json::Value(run_id) || event.at("kind").as_string() != "message.delta") continue;
    text += event.at("data").at("text").as_string().size();
  }
  return text;
}

FakeReply title_reply() { return FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Bench\"})"})); }

// Sends `count` run starts in one write; answers the run ids of the admitted ones and the request
// ids that were refused.
struct Starts {
  std::vector<std::string> runs;
  std::vector<int> refused;
};

Starts start_runs(e2e::RunSession& session, const std::vector<int>& numbers) {
  std::string lines;
  for (const int n : numbers) {
    lines += json::to_string(e2e::request("s" + std::to_string(n), "run.start",
                                          e2e::RunSession::start_params("Bench " + std::to_string(n), request_id(n)))) +
             "\n";
  }
  bench::check(session.program().write_raw(lines), "write starts");
  Starts out;
  std::set<std::string> waiting;
  for (const int n : numbers) waiting.insert("s" + std::to_string(n));
  while (!waiting.empty()) {
    auto reply = session.read_until([&](const json::Value& line) {
      const auto* id = line.is_object() ? line.as_object().if_contains("id") : nullptr;
      return id != nullptr && id->is_string() && waiting.contains(std::string(id->as_string()));
    }, bench::line_wait());
    bench::check(reply.has_value(), "start reply");
    const std::string id(reply->at("id").as_string());
    waiting.erase(id);
    if (reply->as_object().contains("result")) {
      out.runs.emplace_back(reply->at("result").at("run_id").as_string());
    } else {
      out.refused.push_back(std::stoi(id.substr(1)));
    }
  }
  return out;
}

// Starts every number, starting the refused ones again once the others were answered.
std::vector<std::string> start_all(e2e::RunSession& session, std::vector<int> numbers, int& refusals) {
  std::vector<std::string> runs;
  while (!numbers.empty()) {
    auto starts = start_runs(session, numbers);
    refusals += static_cast<int>(starts.refused.size());
    runs.insert(runs.end(), starts.runs.begin(), starts.runs.end());
    numbers = starts.refused;
  }
  return runs;
}

void wait_finished(e2e::RunSession& session, std::set<std::string> runs) {
  for (const auto& event : session.events_seen()) {
    if (event.at("kind") == json::Value("run.finished")) runs.erase(std::string(event.at("run_id").as_string()));
  }
  while (!runs.empty()) {
    auto line =
        session.read_until([&](const json::Value& l) { return is_kind(l, "run.finished") && runs.contains(run_of(l)); },
                           bench::line_wait());
    bench::check(line.has_value(), "run.finished");
    runs.erase(run_of(*line));
  }
}

// The first run makes the conversation (and asks for its title); the measured runs continue it.
std::string open_conversation(FakeProvider& provider, e2e::RunSession& session) {
  provider.push(FakeReply::events(e2e::answer_frames("resp_0", {"Hi"})));
  provider.push(title_reply());
  auto first = session.start("Bench", request_id(0));
  bench::check(first.has_value(), "first run");
  auto conversation = session.event_of(*first, "run.finished");
  bench::check(conversation.has_value(), "first run finished");
  // The title is asked for after the first run: its request must have taken the title reply before
  // a measured run asks, or the two would get each other's answers.
  const auto events = session.events_seen();
  const bool titled = std::any_of(events.begin(), events.end(), [](const json::Object& event) {
    return event.at("kind") == json::Value("conversation.changed");
  });
  bench::check(titled || session.read_until([](const json::Value& l) { return is_kind(l, "conversation.changed"); }),
               "title");
  return std::string(conversation->at("event").at("conversation_id").as_string());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Starts turn `n` of the conversation, which the provider answers at once with a short text, and
// answers its run's id; `sent` is when its run.start line went out.
std::string start_turn(FakeProvider& provider, e2e::RunSession& session, const std::string& conversation_id, int n,
                       Clock::time_point& sent) {
  provider.push(FakeReply::events(e2e::answer_frames("resp_" + std::to_string(n), {"Hello", " there"})));
  auto params = e2e::RunSession::start_params("Again", request_id(n));
  params["conversation_id"] = conversation_id;
  const std::string id = "s" + std::to_string(n);
  sent = Clock::now();
  bench::check(session.program().send(e2e::request(id, "run.start", params)), "send");
  auto reply = session.reply_to(id);
  bench::check(reply && reply->as_object().contains("result"), "run.start");
  return std::string(reply->at("result").at("run_id").as_string());
}

// One run after another on one conversation: run.start to the first delta line, the delta line's
// lag after the provider received the request (it sends its frames at once), and run.start to
// run.finished.
void BM_OneTurnRun(benchmark::State& state) {
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(folder.path(), provider);
  bench::check(session.ready(), "runtime ready");
  const std::string conversation_id = open_conversation(provider, session);

  std::vector<double> to_delta, lag, whole, to_request, after_answer;
  int n = 1;
  for (auto _ : state) {
    Clock::time_point sent;
    const std::string run_id = start_turn(provider, session, conversation_id, n++, sent);
    bench::check(saw_event(session, run_id, "message.delta"), "delta");
    const auto delta = Clock::now();
    const auto received = provider.requests().back().received;
    bench::check(saw_event(session, run_id, "run.finished"), "finished");
    const auto finished = Clock::now();
    to_delta.push_back(ms(delta - sent));
    lag.push_back(ms(delta - received));
    whole.push_back(ms(finished - sent));
    to_request.push_back(ms(received - sent));
    after_answer.push_back(ms(finished - received));
    state.SetIterationTime(std::chrono::duration<double>(finished - sent).count());
  }
  state.counters["start_to_delta_ms"] = median(to_delta);
  state.counters["delta_lag_ms"] = median(lag);
  state.counters["start_to_finished_ms"] = median(whole);
  // The runtime's own share: before the provider got the request, and after it answered at once.
  state.counters["start_to_request_ms"] = median(to_request);
  state.counters["request_to_finished_ms"] = median(after_answer);
}
BENCHMARK(BM_OneTurnRun)->Iterations(kovra::bench::sized(40, 10))->UseManualTime()->Unit(benchmark::kMillisecond);

// Turns 2 to 10 of a process started on a fresh folder, back to back on one conversation (its
// first turn made it), in rounds of a new folder and process each: what a person's first minutes
// after opening the app cost, before anything is warm. The run.start line to the model request and
// to run.finished, and the program's CPU over that span (all threads), medians over every round's
// turns. KOVRA_BENCH_RUNTIME names another build's program, KOVRA_BENCH_RUNTIME_CPU its core.
void BM_TurnsTwoToTenOfAFreshProcess(benchmark::State& state) {
  std::vector<double> to_request, whole, cpu;
  for (auto _ : state) {
    FakeProvider provider;
    bench::Folder folder;
    e2e::RunSession session(std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{},
                                                                  std::vector<std::string>{},
                                                                  bench::runtime_program().string()),
                            folder.path(), provider);
    bench::check(session.ready(), "runtime ready");
    bench::pin(session.program().pid());
    const std::string conversation_id = open_conversation(provider, session);
    double round = 0;
    for (int n = 2; n <= 10; ++n) {
      const double cpu_before = bench::cpu_ms(session.program().pid());
      Clock::time_point sent;
      const std::string run_id = start_turn(provider, session, conversation_id, n, sent);
      bench::check(saw_event(session, run_id, "run.finished"), "finished");
      const auto finished = Clock::now();
      cpu.push_back(bench::cpu_ms(session.program().pid()) - cpu_before);
      to_request.push_back(ms(provider.requests().back().received - sent));
      whole.push_back(ms(finished - sent));
      round += std::chrono::duration<double>(finished - sent).count();
    }
    state.SetIterationTime(round);
    session.program().close_input();
    bench::check(session.program().wait_exit(std::chrono::seconds(60)) == 0, "exit");
  }
  state.counters["start_to_request_ms"] = median(to_request);
  state.counters["start_to_finished_ms"] = median(whole);
  state.counters["start_to_finished_ms_max"] = whole.empty() ? 0.0 : *std::max_element(whole.begin(), whole.end());
  state.counters["cpu_ms_per_turn"] = median(cpu);
}
BENCHMARK(BM_TurnsTwoToTenOfAFreshProcess)
    ->Iterations(kovra::bench::sized(12, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 20 KB answer sent by the provider at once in 5-character deltas: from the first delta line on
// stdout to the completed message, each delta stored and its line sent only after the commit that
// holds it. Aim: at least 20,000 deltas per second on the encrypted store.
void BM_LongAnswerStreamed(benchmark::State& state) {
  constexpr int kDeltas = 20 * 1024 / 5;
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(folder.path(), provider);
  bench::check(session.ready(), "runtime ready");
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; ++i) pieces.push_back(std::string(4, static_cast<char>('a' + i % 26)) + " ");
  const std::string conversation_id = open_conversation(provider, session);

  std::vector<double> rates;
  int n = 1;
  for (auto _ : state) {
    provider.push(FakeReply::events(e2e::answer_frames("resp_" + std::to_string(n), pieces)));
    auto params = e2e::RunSession::start_params("Again", request_id(n));
    params["conversation_id"] = conversation_id;
    const std::string id = "s" + std::to_string(n);
    ++n;
    bench::check(session.program().send(e2e::request(id, "run.start", params)), "send");
    auto reply = session.reply_to(id);
    bench::check(reply && reply->as_object().contains("result"), "run.start");
    const std::string run_id(reply->at("result").at("run_id").as_string());
    bench::check(saw_event(session, run_id, "message.delta"), "delta");
    const bool early = seen_event(session, run_id, "message.completed");
    const auto started = Clock::now();
    bench::check(early || session.event_of(run_id, "message.completed").has_value(), "completed");
    const auto completed = Clock::now();
    bench::check(streamed_text(session, run_id) == pieces.size() * 5, "every piece reached stdout");
    bench::check(saw_event(session, run_id, "run.finished"), "finished");
    const double seconds = std::chrono::duration<double>(completed - started).count();
    rates.push_back(static_cast<double>(kDeltas - 1) / seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(rates.begin(), rates.end());
  state.counters["deltas_per_s"] = rates.empty() ? 0.0 : rates[rates.size() / 2];
}
BENCHMARK(BM_LongAnswerStreamed)->Iterations(kovra::bench::sized(5, 2))->UseManualTime()->Unit(benchmark::kMillisecond);

// Twenty runs on twenty new conversations started in one write, to the last run.finished.
void BM_TwentyRunsStartedAtOnce(benchmark::State& state) {
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(folder.path(), provider);
  bench::check(session.ready(), "runtime ready");
  int base = 1000;
  int refusals = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) provider.push(FakeReply::events(e2e::answer_frames("resp", {"Hi"})));
    for (int i = 0; i < 20; ++i) provider.push(title_reply());
    std::vector<int> numbers;
    for (int i = 0; i < 20; ++i) numbers.push_back(base + i);
    base += 20;
    const auto sent = Clock::now();
    auto runs = start_all(session, numbers, refusals);
    wait_finished(session, {runs.begin(), runs.end()});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
  }
  state.counters["runs_per_s"] = benchmark::Counter(20.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["refused_starts"] = refusals;
}
BENCHMARK(BM_TwentyRunsStartedAtOnce)
    ->Iterations(kovra::bench::sized(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Fifty runs stream until the provider lets all their answers end at the same moment: the time
// from that moment to the last run.finished.
void BM_FiftyRunsEndingAtOnce(benchmark::State& state) {
  int base = 5000;
  int refusals = 0;
  for (auto _ : state) {
    FakeProvider provider;
    bench::Folder folder;
    e2e::RunSession session(folder.path(), provider);
    bench::check(session.ready(), "runtime ready");
    for (int i = 0; i < 50; ++i) {
      auto frames = e2e::answer_frames("resp", {"Hi"});
      auto reply = FakeReply::events(frames);
      reply.body.back().held = true;
      provider.push(std::move(reply));
    }
    for (int i = 0; i < 50; ++i) provider.push(title_reply());
    std::vector<int> numbers;
    for (int i = 0; i < 50; ++i) numbers.push_back(base + i);
    base += 50;
    auto runs = start_all(session, numbers, refusals);
    std::set<std::string> streaming(runs.begin(), runs.end());
    // Lines read while the starts were answered count too.
    for (const auto& event : session.events_seen()) {
      if (event.at("kind") == json::Value("message.delta"))
        streaming.erase(std::string(event.at("run_id").as_string()));
    }
    while (!streaming.empty()) {
      auto line = session.read_until(
          [&](const json::Value& l) { return is_kind(l, "message.delta") && streaming.contains(run_of(l)); },
          bench::line_wait());
      bench::check(line.has_value(), "delta");
      streaming.erase(run_of(*line));
    }
    const auto released = Clock::now();
    provider.release();
    wait_finished(session, {runs.begin(), runs.end()});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - released).count());
  }
  state.counters["runs_per_s"] = benchmark::Counter(50.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["refused_starts"] = refusals;
}
BENCHMARK(BM_FiftyRunsEndingAtOnce)
    ->Iterations(kovra::bench::sized(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Delegated `read` calls of one cloud run, each a new invocation id, answered in turn: calls per
// second and the p50 and p99 of execute to answer. Aim: a few milliseconds each on the sanitized
// build, well under the relay's own round trip.
void BM_DelegatedRead(benchmark::State& state) {
  using namespace std::chrono_literals;
  bench::Folder folder;
  const auto workspace = folder.path() / "ws";
  std::filesystem::create_directories(workspace);
  { std::ofstream(workspace / "note.txt") << std::string(2000, 'n'); }
  e2e::RuntimeProcess program;
  auto init = e2e::init_params(folder.path() / "data");
  init["workspace_id"] = "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  init["account_scope"] = "bench-account";
  bench::check(program.send(e2e::request("init", "runtime.init", init)), "init");
  auto answer = [&program](const std::string& id, std::string_view method, json::Value params) {
    bench::check(program.send(e2e::request(id, method, std::move(params))), "send");
    for (;;) {
      auto line = program.read_json(60s);
      bench::check(line.has_value(), "reply");
      const auto* got = line->as_object().if_contains("id");
      if (got != nullptr && *got == json::Value(id)) {
        bench::check(line->as_object().contains("result"), "answered");
        return line->at("result");
      }
    }
  };
  answer("init-wait", "device.tools.status", json::Object{});
  const std::string host = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  json::Object grant{{"version", 3},           {"revision", 1},      {"mode", "scoped"}, {"origins", json::Array{}},
                     {"desktop", false},       {"mcp_tools", json::Array{}}, {"workspace", workspace.string()},
                     {"shell", "disabled"},    {"network", false}};
  const auto configured =
      answer("configure", "device.tools.configure", json::Object{{"host_id", host}, {"permissions", grant}});
  const auto revision = configured.at("grant_revision").to_number<std::uint64_t>();
  json::Value read;
  for (const auto& tool : configured.at("tools").as_array()) {
    if (tool.at("id") == json::Value("read")) read = tool;
  }
  bench::check(!read.is_null(), "read lent");
  answer("bind", "device.tools.bind", json::Object{{"generation", 5}});
  const json::Object arguments{{"path", (workspace / "note.txt").string()}};
  const std::string expires = "2099-01-01T00:00:00Z";

  std::vector<double> each;
  int n = 0;
  for (auto _ : state) {
    const std::string id = request_id(++n);
    json::Object payload{{"version", 1},          {"cloud_run_id", "bench-run"}, {"tool", read},
                         {"arguments", arguments}, {"host_id", host},            {"grant_revision", revision}};
    json::Object params{{"id", id},
                        {"host_id", host},
                        {"generation", 5},
                        {"grant_revision", revision},
                        {"fingerprint", kovra::sha256_hex(runtime::device_tools::sorted_compact(payload))},
                        {"cloud_run_id", "bench-run"},
                        {"expires_at", expires},
                        {"tool", read},
                        {"arguments", arguments}};
    const auto sent = Clock::now();
    const auto result = answer("x" + std::to_string(n), "device.tools.execute", std::move(params));
    const auto done = Clock::now();
    bench::check(result.at("outcome") == json::Value("succeeded"), "read succeeded");
    each.push_back(ms(done - sent));
    state.SetIterationTime(std::chrono::duration<double>(done - sent).count());
  }
  std::sort(each.begin(), each.end());
  auto at = [&each](double q) { return each.empty() ? 0.0 : each[static_cast<std::size_t>(q * (each.size() - 1))]; };
  double total = 0;
  for (const double t : each) total += t;
  state.counters["calls_per_second"] = total > 0 ? 1000.0 * static_cast<double>(each.size()) / total : 0.0;
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  program.close_input();
  program.wait_exit(60s);
}
BENCHMARK(BM_DelegatedRead)->Iterations(kovra::bench::sized(300, 40))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_run_wire
