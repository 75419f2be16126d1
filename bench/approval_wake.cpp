// How soon an answered approval reaches the waiting call: a supervised run's write waits for the
// person; once the engine itself asks (its own `approval.required`) and has sat waiting a while,
// `approval.resolve` is sent and the time to the call's `tool.started` line is taken. The engine
// waits on its run's signal of queued inputs, not on a clock, so this is the wake-up and one
// dispatch, not half a polling period. Counted too: how often the program's threads woke in a
// second while the first run waited, against a second with no run (the history index's feeder,
// which keeps its own pace, apart): a waiting run should add nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"

namespace bench_approval_wake {
namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

bool engine_asked(const json::Value& line) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  if (event == nullptr || event->at("kind") != json::Value("approval.required")) return false;
  const auto& data = event->at("data");
  return data.is_object() && data.as_object().contains("tool");
}

bool kind_is(const json::Value& line, std::string_view kind) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  return event != nullptr && event->at("kind") == json::Value(kind);
}

// How often the program's threads woke (their context switches) within `window`: those of the
// history index's feeder, which keeps its own pace, apart from all the others.
struct Wakeups {
  long index = 0;
  long others = 0;
};

Wakeups thread_switches(int pid) {
  Wakeups out;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool index = false;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) index = line.find("kovra-history") != std::string::npos;
      // Both the voluntary and the involuntary count.
      if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    (index ? out.index : out.others) += switches;
  }
  return out;
}

Wakeups wakeups_within(int pid, std::chrono::milliseconds window) {
  const Wakeups before = thread_switches(pid);
  std::this_thread::sleep_for(window);
  const Wakeups after = thread_switches(pid);
  return {after.index - before.index, after.others - before.others};
}

void BM_ApprovalReachesTheWaitingCall(benchmark::State& state) {
  FakeProvider provider;
  bench::Folder folder;
  const auto work = folder.path() / "work";
  std::filesystem::create_directories(work);
  e2e::RunSession session(folder.path(), provider);
  bench::check(session.ready(), "runtime ready");
  std::vector<double> each;
  int n = 0;
  std::string conversation;
  Wakeups waiting;
  for (auto _ : state) {
    const std::string file = "note" + std::to_string(n) + ".txt";
    json::Object arguments{{"path", file}, {"expected_hash", nullptr}, {"content", "x"}};
    provider.push(FakeReply::events(e2e::call_frames("resp_w" + std::to_string(n), {{"call_1", "write", arguments}})));
    provider.push(FakeReply::events(e2e::answer_frames("resp_d" + std::to_string(n), {"Done."})));
    if (n == 0) provider.push(FakeReply::events(e2e::answer_frames("resp_t", {R"({\"title\":\"Note\"})"})));
    auto params = e2e::RunSession::start_params("Write a note", bench::request_id(n));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "supervised";
    params["permissions"].as_object()["workspace"] = work.string();
    // One conversation: its title is asked for once, after the first run.
    if (!conversation.empty()) params["conversation_id"] = conversation;
    auto started = session.start(params);
    bench::check(started.has_value(), "run start");
    const std::string run_id(started->at("run_id").as_string());
    const std::string conversation_id(started->at("conversation_id").as_string());
    if (!session.read_until(engine_asked, std::chrono::seconds(10))) {
      for (const auto& event : session.events_seen()) std::fprintf(stderr, "%s\n", json::to_string(event).c_str());
      bench::check(false, "the engine asks");
    }
    // The first run waits a whole second: its threads should not wake meanwhile.
    if (n == 0) {
      waiting = wakeups_within(session.program().pid(), std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    const std::string read_id = "exec-" + std::to_string(n);
    bench::check(
        session.program().send(e2e::request(read_id, "conversation.execution", json::Object{{"id", conversation_id}})),
        "send");
    auto pending = session.reply_to(read_id);
    bench::check(pending && pending->at("result").at("approval").is_object(), "pending approval");
    const std::string approval_id(pending->at("result").at("approval").at("id").as_string());
    const std::string resolve_id = "resolve-" + std::to_string(n);
    json::Object answer{{"approval_id", approval_id}, {"approved", true}, {"remember", nullptr}};
    const auto sent = Clock::now();
    bench::check(session.program().send(e2e::request(resolve_id, "approval.resolve", answer)), "send");
    bench::check(session.read_until([](const json::Value& l) { return kind_is(l, "tool.started"); }).has_value(),
                 "tool.started");
    const auto reached = Clock::now();
    each.push_back(std::chrono::duration<double, std::milli>(reached - sent).count());
    state.SetIterationTime(std::chrono::duration<double>(reached - sent).count());
    bench::check(session.event_of(run_id, "run.finished").has_value(), "run finished");
    if (conversation.empty()) {
      conversation = conversation_id;
      bench::check(session.read_until([](const json::Value& l) { return kind_is(l, "conversation.changed"); })
                       .has_value(),
                   "title");
    }
    ++n;
  }
  // The same second with no run, for comparison.
  const Wakeups idle = wakeups_within(session.program().pid(), std::chrono::seconds(1));
  state.counters["waiting_wakeups_s"] = static_cast<double>(waiting.others);
  state.counters["idle_wakeups_s"] = static_cast<double>(idle.others);
  state.counters["index_wakeups_s"] = static_cast<double>(waiting.index);
  std::sort(each.begin(), each.end());
  state.counters["median_ms"] = each.empty() ? 0.0 : each[each.size() / 2];
  state.counters["max_ms"] = each.empty() ? 0.0 : each.back();
}
BENCHMARK(BM_ApprovalReachesTheWaitingCall)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_approval_wake
