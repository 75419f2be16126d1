// What a submit and a cancel pay to find a submission's newest change event: `latest_change` on the
// encrypted state database with 10^5 and 10^6 events (one in ten a submission change; each
// submission's ten changes close together, so a random one lies anywhere in the history), with the
// partial index on the change events and with it dropped; `conversation.submit` over the
// runtime's stdio wire while two runs stream their answers; and a submission's way from
// `conversation.submit` to the `run.start` the desktop app is asked to send for it, and a relayed
// new-run command's way from its `commands` frame to that host call.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/submissions.hpp"

#include "bench_support.hpp"
#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"

namespace bench_submission_changes {
namespace {

using namespace kovra;
using kovra::bench::check;
using kovra::sqlite::Database;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
namespace store = kovra::runtime::store;


double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v);

// The median and the 90th percentile of `each`, in microseconds.
void report_spread(benchmark::State& state, std::vector<double> each) {
  state.counters["median_us"] = median(each);
  std::sort(each.begin(), each.end());
  state.counters["p90_us"] = each.empty() ? 0.0 : each[each.size() * 9 / 10];
}

// Reads the desktop app's lines until the `run.start` host call whose `client_request_id` is `id`.
std::optional<json::Value> run_start_call(e2e::RemoteDesktop& desktop, const std::string& id) {
  return desktop.read_until([&id](const json::Value& line) {
    const auto* host_call = json::member(line, "host_call");
    return host_call != nullptr && host_call->at("method") == json::Value("run.start") &&
           host_call->at("params").at("client_request_id") == json::Value(id);
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

Database state_with_events(const std::filesystem::path& path, std::int64_t events) {
  auto db = Database::open(path.string());
  check(static_cast<bool>(db), "open");
  check(static_cast<bool>(db->key(crypto::SecretBuffer(bench::kKey))), "key");
  check(static_cast<bool>(store::configure_connection(*db)), "configure");
  check(static_cast<bool>(db->exec("BEGIN IMMEDIATE")), "begin");
  check(static_cast<bool>(store::migrations::run(*db, 0, store::SCHEMA_VERSION)), "schema");
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(events) +
      ") INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) "
      "SELECT 'e'||i, 'c', 'r', CASE WHEN i%10=0 THEN 'conversation.submission.changed' ELSE 'message.delta' END, "
      "CASE WHEN i%10=0 THEN json_object('receipt', json_object('submission_id', 's'||(i/100), 'revision', i)) "
      "ELSE json_object('delta','abcde') END, 't' FROM n";
  check(static_cast<bool>(db->exec(fill)), "events");
  check(static_cast<bool>(db->exec("COMMIT")), "commit");
  return std::move(db).value();
}

// Microseconds per `latest_change` of a random submission.
void BM_LatestChange(benchmark::State& state) {
  const std::int64_t events = state.range(0);
  const bool indexed = state.range(1) != 0;
  bench::Folder folder;
  Database db = state_with_events(folder.path() / "state.sqlite", events);
  if (!indexed) check(static_cast<bool>(db.exec("DROP INDEX events_submission_change")), "drop index");
  std::mt19937 random(7);
  std::vector<double> each;
  for (auto _ : state) {
    const std::string id = "s" + std::to_string(1 + random() % (events / 100 - 1));
    const auto start = Clock::now();
    auto change = store::submissions::latest_change(db, id);
    each.push_back(us(Clock::now() - start));
    check(static_cast<bool>(change), "latest change");
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["median_us"] = median(each);
}
BENCHMARK(BM_LatestChange)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Args({100000, 1})->Args({100000, 0});
      if (!bench::quick()) b->Args({1000000, 1})->Args({1000000, 0});
    })
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

std::string submission_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-9000-%012d", n);
  return text;
}

// A long answer the provider sends a delta at a time, a millisecond apart.
FakeReply slow_answer(const std::string& response) {
  std::vector<std::string> pieces(6000, "word ");
  FakeReply reply = FakeReply::events(e2e::answer_frames(response, pieces));
  for (auto& step : reply.body) step.pause = std::chrono::milliseconds(1);
  return reply;
}

// From `conversation.submit` to its reply (its change line comes first) while two runs stream:
// each message goes to one of the two conversations and is queued for its run.
void BM_SubmitWhileTwoRunsStream(benchmark::State& state) {
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(folder.path(), provider);
  check(session.ready(), "runtime ready");
  provider.push(slow_answer("resp_a"));
  provider.push(slow_answer("resp_b"));
  std::vector<std::string> conversations, runs;
  for (const std::string prompt : {"First", "Second"}) {
    const int number = 90000 + static_cast<int>(conversations.size());
    auto started = session.start(e2e::RunSession::start_params(prompt, submission_id(number)));
    check(started.has_value(), "run start");
    conversations.emplace_back(started->at("conversation_id").as_string());
    runs.emplace_back(started->at("run_id").as_string());
  }
  for (const auto& run : runs) check(session.event_of(run, "message.delta").has_value(), "streaming");
  // The app carries out the inputs it is handed, as its main process does.
  e2e::RemoteDesktop desktop(session);
  desktop.answer("run.input", e2e::HostCallAnswer::forward());
  std::vector<double> each;
  int n = 0;
  for (auto _ : state) {
    json::Object params = e2e::parse(R"({"conversation_id":")" + conversations[n % 2] +
                             R"(","prompt":"And then?","permissions":{"version":3,"revision":1,"mode":"supervised",)"
                             R"("origins":[],"desktop":false,"mcp_tools":[]},"submission_id":")" +
                             submission_id(n) + R"("})").as_object();
    const std::string id = "m" + std::to_string(n++);
    const auto sent = Clock::now();
    check(session.program().send(e2e::request(id, "conversation.submit", params)), "send");
    auto reply = desktop.read_until([&id](const json::Value& line) {
      const auto* member = json::member(line, "id");
      return member != nullptr && member->is_string() && member->as_string() == id;
    });
    const auto answered = Clock::now();
    check(reply && reply->as_object().contains("result"), "submit");
    each.push_back(us(answered - sent));
    state.SetIterationTime(std::chrono::duration<double>(answered - sent).count());
  }
  report_spread(state, std::move(each));
}
BENCHMARK(BM_SubmitWhileTwoRunsStream)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From `conversation.submit` of a message for a new conversation to the `run.start` host call the
// runtime writes for it: the record, its claim and its hand-over to the app, one start at a time.
// The app refuses each start, so no run is left going between rounds.
void BM_SubmitToRunStartCall(benchmark::State& state) {
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(folder.path(), provider);
  check(session.ready(), "runtime ready");
  e2e::RemoteDesktop desktop(session);
  desktop.answer("run.start", e2e::HostCallAnswer::fail("bench"));
  std::vector<double> each;
  int n = 0;
  for (auto _ : state) {
    const std::string submission = submission_id(50000 + n);
    json::Object params = e2e::parse(R"({"conversation_id":null,"prompt":"Hello","permissions":{"version":3,)"
                                     R"("revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]},)"
                                     R"("submission_id":")" + submission + R"("})").as_object();
    const std::string id = "s" + std::to_string(n++);
    const auto sent = Clock::now();
    check(session.program().send(e2e::request(id, "conversation.submit", params)), "send");
    auto call = run_start_call(desktop, submission);
    const auto asked = Clock::now();
    check(call.has_value(), "run.start host call");
    each.push_back(us(asked - sent));
    state.SetIterationTime(std::chrono::duration<double>(asked - sent).count());
  }
  report_spread(state, std::move(each));
}
BENCHMARK(BM_SubmitToRunStartCall)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Two minutes from now in UTC, as a command's expiry.
std::string expiry_in_two_minutes() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 120;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// From a `commands` frame carrying a new-run message to the `run.start` host call it brings: the
// frame's reading, admission, the relay's authorization, the app's status, the grant's checks and
// the model, on a host linked to the loopback relay and serving. The app refuses each start.
void BM_CommandFrameToRunStartCall(benchmark::State& state) {
  using namespace std::chrono_literals;
  kovra::testing::TestRelay relay;
  check(relay.ready(), "relay");
  relay.set_ready_frame(
      json::Object{{"type", "ready"}, {"version", 1}, {"features", json::Array{}}, {"generation", 1}});
  relay.set_auto_synced(true);
  FakeProvider provider;
  bench::Folder folder;
  e2e::RunSession session(e2e::relay_runtime(relay), folder.path(), provider);
  check(session.ready(), "runtime ready");
  e2e::RemoteDesktop desktop(session);
  check(e2e::outcome(desktop.link(relay)) == R"({"linked":true})", "link");
  e2e::know_device(relay, *desktop.identity(), "Bench desktop", 3);
  const json::Value settings = e2e::RunSession::start_params("x", uuid::v4()).at("settings");
  desktop.answer("bootstrap", e2e::HostCallAnswer::ok(json::Object{{"active_runs", json::Array{}},
                                                                   {"credentials", json::Object{{"kovra", true}}},
                                                                   {"settings", settings}}));
  desktop.answer("mcp.list", e2e::HostCallAnswer::ok(json::Array{}));
  desktop.answer("provider.models",
                 e2e::HostCallAnswer::ok(json::Object{{"models", json::Array{}}, {"has_more", false}}));
  desktop.answer("run.start", e2e::HostCallAnswer::fail("bench"));
  const json::Value grant = json::Object{{"version", 3}, {"revision", 1}, {"mode", "full_access"}};
  check(e2e::outcome(desktop.call("remote.host.enable", json::Object{{"grant", grant}})) == R"({"enabled":true})",
        "enable");
  const auto status = e2e::status_until(
      desktop, [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
  check(status.at("connected") == true, "connected");
  check(relay.wait_socket(0).has_value(), "socket");
  const std::uint64_t socket = *relay.open_socket();
  const auto configuration = desktop.call("remote.configuration", json::Object{});
  check(configuration && configuration->as_object().contains("result"), "configuration");
  const auto revision = configuration->at("result").at("configuration").at("grant_revision");
  std::vector<double> each;
  for (auto _ : state) {
    const std::string id = uuid::v4();
    const json::Object command{{"version", 1},          {"command_id", id},       {"kind", "conversation.send"},
                               {"conversation_id", nullptr}, {"expected_revision", 0}, {"grant_revision", revision},
                               {"payload", json::Object{{"prompt", "hi"}}}};
    const json::Object item{{"command", command}, {"expires_at", expiry_in_two_minutes()},
                            {"reconcile_only", false}};
    const auto sent = Clock::now();
    check(relay.send_commands(socket, json::Array{item}), "send");
    auto call = run_start_call(desktop, id);
    const auto asked = Clock::now();
    check(call.has_value(), "run.start host call");
    each.push_back(us(asked - sent));
    state.SetIterationTime(std::chrono::duration<double>(asked - sent).count());
  }
  report_spread(state, std::move(each));
}
BENCHMARK(BM_CommandFrameToRunStartCall)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_submission_changes
