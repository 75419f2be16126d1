// A relayed command through the built runtime program against the tests' loopback relay: the
// time from the relay's `commands` frame to the host's `receipt` frame for a rename, the relay's
// authorization, the receipt's record and the conversation's change included.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace bench_remote_commands {
namespace {

namespace e2e = kovra::e2e;
namespace json = kovra::json;
using kovra::testing::FakeProvider;
using kovra::testing::RelayFrame;
using kovra::testing::TestRelay;
using SteadyClock = std::chrono::steady_clock;

// Takes the sample at the whole-number part of p * (n - 1) in sorted order. For 200 samples p =
// 0.99 gives 197.01, so index 197, with two slower samples above it; no samples give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// An RFC 3339 UTC time `from_now` from now.
std::string rfc3339_in(std::chrono::seconds from_now) {
  // Formatted from UTC fields, which the literal Z in the format requires. The text has whole
  // seconds only: 20 characters and the terminator, within the 32 bytes.
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A missing member and one that is not a string both give an empty string, so callers can't tell
// the two apart.
std::string text_member(const json::Value& value, std::string_view name) {
  const auto* member = json::member(value, name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// An error reply fails the check here, so callers can read the result without testing it.
json::Value result_of(e2e::RemoteDesktop& desktop, std::string_view method, json::Object params) {
  auto reply = desktop.call(method, std::move(params));
  kovra::bench::check(reply && reply->as_object().contains("result"), "desktop request");
  return reply->at("result");
}

// The conversation's latest event revision in the outbox.
std::int64_t revision(e2e::RemoteDesktop& desktop, const std::string& conversation) {
  // Reads the outbox from its start, using the last sequence seen as the cursor for the next page,
  // until a page comes back empty. A later match replaces an earlier one, so the answer relies on
  // entries coming in sequence order. A conversation with no entry gives 0.
  std::int64_t newest = 0;
  std::int64_t after = 0;
  for (;;) {
    const json::Value page = result_of(desktop, "remote.outbox", json::Object{{"after", after}});
    if (page.as_array().empty()) return newest;
    for (const auto& entry : page.as_array()) {
      if (entry.at("conversation_id") == json::Value(conversation)) newest = entry.at("revision").as_int64();
      after = entry.at("sequence").as_int64();
    }
  }
}

// Whether the runtime has sent the receipt of `id` on `socket`.
bool receipt_sent(const std::vector<kovra::testing::RelayLogEntry>& log, std::uint64_t socket, const std::string& id) {
  // Searched from the newest entry, since the awaited receipt is near the end of a log that grows
  // with each rename. The direction test matters because the relay's own `commands` frame holds
  // the same id.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (!it->frame || it->frame->socket != socket || it->frame->kind != RelayFrame::Kind::from_runtime) continue;
    const std::string& text = it->frame->text;
    // Matched as plain text, so the type must be written without a space after the colon. The id
    // is needed as well, or the receipt of an earlier rename would match.
    if (text.find(R"("type":"receipt")") != std::string::npos && text.find(id) != std::string::npos) return true;
  }
  return false;
}

void BM_RenameCommandToReceipt(benchmark::State& state) {
  // The relay, folder and provider are declared before `app`, so they outlive it.
  TestRelay relay;
  kovra::bench::check(relay.ready(), "relay");
  kovra::bench::Folder data;
  FakeProvider provider;
  e2e::answer_runs(provider, 1);
  e2e::RelayApp app(relay, provider, data.path());
  auto& desktop = app.desktop;
  kovra::bench::check(app.session.ready(), "runtime");
  kovra::bench::check(desktop.link(relay).has_value(), "link");
  // The answers to the program's calls to its host are set before remote access is enabled, so
  // they are in place when the connection is made.
  const json::Value idle = json::Object{{"active_runs", json::Array{}}, {"settings", json::Object{}}};
  desktop.answer("bootstrap", e2e::HostCallAnswer::ok(idle));
  desktop.answer("mcp.list", e2e::HostCallAnswer::ok(json::Array{}));
  const json::Value no_models = json::Object{{"models", json::Array{}}, {"has_more", false}};
  desktop.answer("provider.models", e2e::HostCallAnswer::ok(no_models));
  // Counted before enabling, so that the wait below can tell the socket opened by enabling from
  // those already there.
  const auto sockets = relay.sockets().size();
  const json::Value grant = json::Object{{"version", 3}, {"revision", 1}, {"mode", "full_access"}};
  result_of(desktop, "remote.host.enable", json::Object{{"grant", grant}});
  const auto socket = relay.wait_socket(sockets);
  kovra::bench::check(socket.has_value(), "host socket");
  const auto status = e2e::status_until(
      desktop, [](const json::Object& s) { return s.at("connected") == true; }, std::chrono::seconds(20),
      std::chrono::milliseconds(50));
  kovra::bench::check(status.at("connected") == true, "connected");
  // Read back from the configuration, not assumed to equal the revision in the grant sent above;
  // every command carries it.
  const std::int64_t grant_revision =
      result_of(desktop, "remote.configuration", json::Object{}).at("configuration").at("grant_revision").as_int64();
  const auto started = app.session.start(e2e::RunSession::start_params("Tidy", kovra::uuid::v4()));
  kovra::bench::check(started.has_value(), "run");
  const std::string conversation = text_member(*started, "conversation_id");
  // The run must finish before the renames begin, so that its own events don't move the
  // conversation's revision between reading it and sending a command.
  kovra::bench::check(app.session.event_of(text_member(*started, "run_id"), "run.finished").has_value(), "run end");

  const int renames = kovra::bench::sized(200, 20);
  std::vector<double> millis;
  for (auto _ : state) {
    for (int i = 0; i < renames; ++i) {
      // A fresh id for each command lets receipt_sent tell its receipt from those before it.
      const std::string id = kovra::uuid::v4();
      // The expected revision is read anew each time because the previous rename changed the
      // conversation. That walk through the outbox happens before the clock starts. The title
      // changes with `i`, so each rename within the batch is a real change.
      json::Object command{{"version", 1},
                           {"command_id", id},
                           {"kind", "conversation.rename"},
                           {"conversation_id", conversation},
                           {"expected_revision", revision(desktop, conversation)},
                           {"grant_revision", grant_revision},
                           {"payload", json::Object{{"title", "Title " + std::to_string(i)}}}};
      // Two minutes to expiry is well beyond the 20 seconds allowed for the receipt, so a slow
      // command fails on the wait and not by expiring.
      json::Object item{{"command", std::move(command)},
                        {"expires_at", rfc3339_in(std::chrono::minutes(2))},
                        {"reconcile_only", false}};
      // Only sending the frame and waiting for its receipt fall between the two clock readings.
      const auto sent = SteadyClock::now();
      kovra::bench::check(relay.send_commands(*socket, json::Array{std::move(item)}), "commands frame");
      kovra::bench::check(relay.wait_for([&](const auto& log) { return receipt_sent(log, *socket, id); },
                                         std::chrono::seconds(20)),
                          "receipt frame");
      millis.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
      // The change lines of the rename, read outside the measured time.
      desktop.pump_for(std::chrono::milliseconds(1));
    }
  }
  state.counters["p50_ms"] = percentile(millis, 0.5);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["renames"] = static_cast<double>(millis.size());
  // The end of its input tells the program to stop; waiting for the exit lets it finish while the
  // relay and its data folder still exist.
  app.session.program().close_input();
  (void)app.session.program().wait_exit();
}
// One iteration holds the whole batch of 200 renames (20 when quick), so the benchmark's own time
// also covers the outbox reads and pumping. The time of a single rename is in the percentile
// counters.
BENCHMARK(BM_RenameCommandToReceipt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace bench_remote_commands
