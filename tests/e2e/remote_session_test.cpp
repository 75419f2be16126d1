// The host session over stdio against the loopback relay: the verified wss socket and the causes
// of its refusals kept for the log alone, the back-off after a refused ready frame, a relay that
// forgot the device joined again, the outbox sync one confirmed batch at a time across a dropped
// socket and a kill, and (slow, once) the timing of the unconfirmed sync, the idle limit and the
// retries with nothing listening.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/uuid.hpp"
#include "relay_suite.hpp"
#include "remote_desktop.hpp"
#include "run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e::remote_session {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayFrame;
using kovra::testing::RelayIdentity;
using kovra::testing::RelayLeaf;
using kovra::testing::RelayLogEntry;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using Clock = std::chrono::steady_clock;

json::Value ready_frame(json::Value version) {
  return json::Object{{"type", "ready"}, {"version", std::move(version)}, {"features", json::Array{}},
                      {"generation", 1}};
}

std::string runtime_log(const std::filesystem::path& data) {
  std::stringstream all;
  for (const auto* file : {"runtime.log.2", "runtime.log.1", "runtime.log"}) {
    std::ifstream in(data / "logs" / file);
    if (in) all << in.rdbuf();
  }
  return all.str();
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The sequences of each sync frame the runtime sent on `socket`, from the relay's log.
std::vector<std::vector<std::int64_t>> sync_batches(const std::vector<RelayLogEntry>& log, std::uint64_t socket) {
  std::vector<std::vector<std::int64_t>> batches;
  for (const auto& entry : log) {
    if (!entry.frame || entry.frame->socket != socket || entry.frame->kind != RelayFrame::Kind::from_runtime) continue;
    auto frame = json::parse(entry.frame->text);
    if (!frame || !frame->is_object()) continue;
    const auto* type = frame->as_object().if_contains("type");
    if (type == nullptr || *type != "sync") continue;
    auto& batch = batches.emplace_back();
    for (const auto& event : frame->at("events").as_array()) batch.push_back(event.at("sequence").as_int64());
  }
  return batches;
}

class RemoteSessionE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->set_ready_frame(ready_frame(1));
    relay_->set_auto_synced(true);
  }

  using Desktop = RelayApp;

  std::unique_ptr<Desktop> start(const std::filesystem::path& data, const FakeProvider& provider,
                                 std::vector<std::string> env = {}) {
    auto started = std::make_unique<Desktop>(*relay_, provider, data, std::move(env));
    EXPECT_TRUE(started->session.ready()) << started->session.program().stderr_text();
    return started;
  }

  // Asks for the status until `done` holds for it; the last one asked.
  static json::Object status_until(RemoteDesktop& desktop, const std::function<bool(const json::Object&)>& done,
                                   std::chrono::milliseconds patience = 20s) {
    return e2e::status_until(desktop, done, patience, 50ms);
  }
  static bool connected(const json::Object& status) { return status.at("connected") == true; }

  // A runtime on `data` hosting for the account with the outbox recording, its runs done, then
  // stopped by a kill before its hosting session began: the next start restores it as host.
  void prepare_hosting(const std::filesystem::path& data, const RelayIdentity& identity, int runs) {
    FakeProvider provider;
    answer_runs(provider, runs);
    auto app = start(data, provider);
    ASSERT_TRUE(app->desktop.link(*relay_, identity));
    ASSERT_TRUE(connected(status_until(app->desktop, connected)));
    ASSERT_TRUE(relay_->update_device(identity.id, [](auto& device) { device.host_enabled = true; }));
    const json::Value on = json::Object{{"enabled", true}, {"configuration", json::Object{}}};
    ASSERT_TRUE(app->session.call("remote.configure", on));
    for (int i = 0; i < runs; ++i) {
      auto run = app->session.start("Question " + std::to_string(i), kovra::uuid::v4());
      ASSERT_TRUE(run) << app->session.program().stderr_text();
      ASSERT_TRUE(app->session.event_of(*run, "run.finished"));
    }
    app->session.program().kill();
  }

  FakeProvider provider_;
  TempDir dir_;
};


TEST_F(RemoteSessionE2E, WssIsVerifiedAndTheCauseOfARefusalStaysInTheLog) {
  struct Case {
    RelayLeaf leaf;
    std::string cause;  // OpenSSL's reason, in the log only; none: the socket comes up
  };
  const Case cases[] = {
      {RelayLeaf::good, ""},
      {RelayLeaf::other_ca, "self-signed certificate in certificate chain"},
      {RelayLeaf::name_mismatch, "hostname mismatch"},
      {RelayLeaf::expired, "certificate has expired"},
  };
  // Each case on a runtime of its own, side by side.
  auto run_case = [this](const Case& c, const std::filesystem::path& data) {
    FakeProvider provider;
    auto app = start(data, provider);
    ASSERT_TRUE(app->desktop.link(*relay_, std::nullopt, relay_->wss_url(c.leaf)));
    const auto status = status_until(app->desktop, [&](const json::Object& s) {
      return c.cause.empty() ? connected(s) : s.at("error") == "remote_unreachable";
    });
    if (c.cause.empty()) {
      EXPECT_TRUE(connected(status)) << json::to_string(status);
    } else {
      EXPECT_EQ(status.at("error"), "remote_unreachable") << json::to_string(status);
    }
    for (const auto& changed : app->desktop.remote_changes()) {
      EXPECT_EQ(changed.size(), 1u) << json::to_string(changed);  // {"host_enabled":…} and nothing more
    }
    // The end of input ends the program at once: the session, its retries and the device-event
    // forwarder end with the service rather than holding it to its 20 s limit.
    const auto closing = Clock::now();
    app->session.program().close_input();
    EXPECT_TRUE(app->session.program().wait_exit(10s));
    EXPECT_LT(Clock::now() - closing, 10s);
    app.reset();
    if (c.cause.empty()) return;
    std::string log = runtime_log(data);
    std::transform(log.begin(), log.end(), log.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(log.find(c.cause), std::string::npos) << c.cause;
  };
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto data = dir_.path() / std::to_string(i);
    std::filesystem::create_directories(data);
    runs.emplace_back([&, data, i] { run_case(cases[i], data); });
  }
  for (auto& run : runs) run.join();
}

// A ready frame the runtime refuses ends the socket, and the session is built again after the back-off
// of a lost socket's first failure, the status saying "reconnecting" meanwhile. The back-off's
// length (1000 ms and up to 510 ms of jitter) is measured on the host's own clock, which a test
// moves (RemoteHostSessionBackOff); the wall clock here, which a loaded machine stretches, bounds
// it from below only: from the relay's sending of the refused frame to its reading of the next
// session request. The retry's socket gets its ready frame once the status was read, so the
// status is read while it still reconnects.
TEST_F(RemoteSessionE2E, ARefusedReadyFrameIsRetriedAfterTheBackOff) {
  relay_->set_ready_frame(ready_frame("1"));
  auto app = start(dir_.path(), provider_);
  const auto sockets = relay_->sockets().size();
  const auto sessions = relay_->count(RelayRoute::session);
  ASSERT_TRUE(app->desktop.link(*relay_));
  (void)app->desktop.call("remote.host.status", json::Object{});
  const auto first = relay_->wait_socket(sockets);
  ASSERT_TRUE(first);
  relay_->set_ready_frame(std::nullopt);
  ASSERT_TRUE(relay_->wait_closed(*first));
  const auto between = status_until(
      app->desktop, [](const json::Object& s) { return s.at("error") == "remote_host_reconnecting"; });
  EXPECT_EQ(between.at("error"), "remote_host_reconnecting") << json::to_string(between);
  EXPECT_EQ(between.at("connected"), false);
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::session, sessions + 2));
  std::optional<Clock::time_point> refused;
  std::optional<Clock::time_point> asked_again;
  std::size_t session_requests = 0;
  for (const auto& entry : relay_->log()) {
    if (!refused && entry.frame && entry.frame->socket == *first && entry.frame->kind == RelayFrame::Kind::to_runtime) {
      refused = entry.at;
    }
    if (entry.request && entry.request->route == RelayRoute::session && ++session_requests == sessions + 2) {
      asked_again = entry.at;
    }
  }
  ASSERT_TRUE(refused && asked_again);
  EXPECT_GE(*asked_again - *refused, 1000ms);
  const auto second = relay_->wait_socket(sockets + 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(relay_->send(*second, ready_frame(1)));
  const auto status = status_until(app->desktop, connected);
  EXPECT_TRUE(connected(status)) << json::to_string(status);
  EXPECT_EQ(status.at("error"), nullptr);
}

// The relay deleted this device's registration and dropped its socket: the installed runtime
// registers the same identity again, without a new link, and its next session is connected.
TEST_F(RemoteSessionE2E, ARelayThatForgotTheDeviceIsJoinedAgain) {
  const auto identity = RelayIdentity::generate();
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, relay_environment(*relay_),
                                                      KOVRA_INSTALLED_RUNTIME),
                     dir_.path(), provider_);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  RemoteDesktop desktop(session);
  const auto before = relay_->sockets().size();
  ASSERT_TRUE(desktop.link(*relay_, identity));
  ASSERT_TRUE(connected(status_until(desktop, connected)));
  const auto socket = relay_->wait_socket(before);
  ASSERT_TRUE(socket);
  const auto registrations = relay_->count(RelayRoute::register_device);
  relay_->forget_device(identity.id);
  relay_->drop(*socket);
  const auto again = relay_->wait_socket(before + 1);
  ASSERT_TRUE(again);
  const auto status = status_until(desktop, connected);
  EXPECT_TRUE(connected(status)) << json::to_string(status);
  EXPECT_EQ(status.at("error"), nullptr);
  EXPECT_EQ(relay_->count(RelayRoute::register_device), registrations + 1);
  EXPECT_TRUE(relay_->device(identity.id));
}

// Sync frames carry at most 20 events, the next only after a `synced`; a socket that drops with
// a batch unconfirmed, and a runtime killed with one, resume from the relay's own record, so the
// confirmed sequences are each there once and without a gap.
TEST_F(RemoteSessionE2E, SyncResumesFromTheRelaysRecordAcrossADropAndAKill) {
  const auto identity = RelayIdentity::generate();
  prepare_hosting(dir_.path(), identity, 3);
  relay_->set_auto_synced(false);
  const auto before = relay_->sockets().size();
  auto app = start(dir_.path(), provider_);
  ASSERT_TRUE(app->desktop.link(*relay_, identity));
  (void)app->desktop.call("remote.host.status", json::Object{});
  auto socket = relay_->wait_socket(before);
  ASSERT_TRUE(socket);
  auto wait_batches = [&](std::uint64_t on, std::size_t count) {
    return relay_->wait_for([&](const auto& log) { return sync_batches(log, on).size() >= count; }, 20s);
  };
  ASSERT_TRUE(wait_batches(*socket, 1));
  app->desktop.pump_for(2100ms);  // two ticks, no second batch while the first is unconfirmed
  auto batches = sync_batches(relay_->log(), *socket);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].front(), 1);
  std::vector<std::int64_t> confirmed = batches[0];
  relay_->send_synced(*socket, confirmed.back());
  ASSERT_TRUE(wait_batches(*socket, 2));

  // Dropped with the second batch unconfirmed: the next session starts after the first.
  relay_->drop(*socket);
  auto again = relay_->wait_socket(before + 1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(wait_batches(*again, 1));
  batches = sync_batches(relay_->log(), *again);
  EXPECT_EQ(batches[0].front(), confirmed.back() + 1);
  confirmed.insert(confirmed.end(), batches[0].begin(), batches[0].end());
  relay_->send_synced(*again, confirmed.back());
  ASSERT_TRUE(wait_batches(*again, 2));

  // Killed with that batch unconfirmed.
  app->session.program().kill();
  app.reset();
  relay_->set_auto_synced(true);
  const auto third = relay_->sockets().size();
  app = start(dir_.path(), provider_);
  ASSERT_TRUE(app->desktop.link(*relay_, identity));
  (void)app->desktop.call("remote.host.status", json::Object{});
  auto last = relay_->wait_socket(third);
  ASSERT_TRUE(last);
  const auto newest = newest_outbox_sequence(app->session);
  ASSERT_GT(newest, 40);
  ASSERT_TRUE(relay_->wait_for(
      [&](const auto& log) {
        const auto sent = sync_batches(log, *last);
        return !sent.empty() && sent.back().back() >= newest;
      },
      20s));
  batches = sync_batches(relay_->log(), *last);
  EXPECT_EQ(batches[0].front(), confirmed.back() + 1);
  for (const auto& batch : batches) {
    EXPECT_LE(batch.size(), 20u);
    confirmed.insert(confirmed.end(), batch.begin(), batch.end());
  }
  std::vector<std::int64_t> expected(static_cast<std::size_t>(newest));
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(confirmed, expected);
  // The relay's record follows its own `synced`, which may still be on its way.
  const auto until = Clock::now() + 10s;
  while (relay_->device(identity.id)->sync_sequence != newest && Clock::now() < until) app->desktop.pump_for(20ms);
  EXPECT_EQ(relay_->device(identity.id)->sync_sequence, newest);
}

// The timing cases, each once and side by side, under link limits the test shortens (a 4 s
// back-off cap, an 8 s idle limit, a 3 s sync patience; the product's are 30 s, 60 s and 30 s):
// with nothing listening the attempts come at 0, 1, 3, 7, 11, 15 and 19 s (doubling, then capped)
// and a stop silences them; a stalled relay is noticed by the idle limit; a sync left unconfirmed
// drops the socket once the patience is spent.
TEST_F(RemoteSessionE2E, TimingOfRetriesIdleLimitAndUnconfirmedSync) {
  constexpr double kIdleLimit = 8.0;
  constexpr double kSyncPatience = 3.0;
  const std::vector<std::string> limits{"KOVRA_RUN_TEST_LIMITS=relay_backoff_cap_ms=4000,relay_idle_ms=8000,"
                                        "relay_sync_ms=3000"};
  const auto idle_identity = RelayIdentity::generate();
  const auto sync_identity = RelayIdentity::generate();
  const auto sync_dir = dir_.path() / "sync";
  std::filesystem::create_directories(sync_dir);
  prepare_hosting(sync_dir, sync_identity, 1);

  auto unreachable = [this, &limits](const std::filesystem::path& data, bool stop_early) {
    FakeProvider provider;
    auto app = start(data, provider, limits);
    auto params = link_params(*relay_, RelayIdentity::generate());
    params["endpoint"] = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    ASSERT_TRUE(app->desktop.call("remote.link", params));
    const auto started = Clock::now();
    (void)app->desktop.call("remote.host.status", json::Object{});
    std::vector<double> at;
    for (std::size_t seen = 0;; ++seen) {
      auto changed = app->desktop.wait_remote_changed(seen, stop_early ? 5s : 40s);
      if (!changed) break;
      at.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      if (stop_early && at.size() == 2) {
        ASSERT_TRUE(app->desktop.call("remote.host.stop", json::Object{}));
        EXPECT_TRUE(app->desktop.pump_for(3500ms));
        EXPECT_EQ(app->desktop.remote_changes().size(), 2u);  // the 3 s attempt never came
        return;
      }
      if (at.size() == 7) break;
    }
    const double expected[] = {0, 1, 3, 7, 11, 15, 19};
    ASSERT_EQ(at.size(), 7u);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_GE(at[i], expected[i] - 0.05) << i;
      EXPECT_LE(at[i], expected[i] + 0.9) << i;
    }
    const auto status = app->desktop.call("remote.host.status", json::Object{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("result").at("error"), "remote_unreachable");
  };

  // The stalled relay: stalled right after the ready frame, so the idle limit counts from there.
  FakeProvider idle_provider;
  std::filesystem::create_directories(dir_.path() / "c");
  auto idle_app = start(dir_.path() / "c", idle_provider, limits);
  const auto before_idle = relay_->sockets().size();
  ASSERT_TRUE(idle_app->desktop.link(*relay_, idle_identity));
  (void)idle_app->desktop.call("remote.host.status", json::Object{});
  const auto idle_socket = relay_->wait_socket(before_idle);
  ASSERT_TRUE(idle_socket);
  ASSERT_TRUE(relay_->wait_for(
      [&](const auto& log) {
        for (const auto& entry : log) {
          if (entry.frame && entry.frame->socket == *idle_socket && entry.frame->kind == RelayFrame::Kind::to_runtime) {
            return true;
          }
        }
        return false;
      },
      10s));
  relay_->stall(*idle_socket);
  const auto stalled_at = Clock::now();

  // The unconfirmed sync: the relay never confirms it.
  relay_->set_auto_synced(false);
  FakeProvider sync_provider;
  auto sync_app = start(sync_dir, sync_provider, limits);
  const auto before_sync = relay_->sockets().size();
  ASSERT_TRUE(sync_app->desktop.link(*relay_, sync_identity));
  (void)sync_app->desktop.call("remote.host.status", json::Object{});
  const auto sync_socket = relay_->wait_socket(before_sync);
  ASSERT_TRUE(sync_socket);
  ASSERT_TRUE(relay_->wait_for([&](const auto& log) { return !sync_batches(log, *sync_socket).empty(); }, 20s));
  const auto synced_at = Clock::now();

  auto idle = [&] {
    // The ready frame's own line may still be unread: the loss is the first line after it.
    double noticed = 0;
    for (auto known = idle_app->desktop.remote_changes().size(); noticed < kIdleLimit / 2; ++known) {
      auto changed = idle_app->desktop.wait_remote_changed(known, 30s);
      ASSERT_TRUE(changed);
      noticed = std::chrono::duration<double>(Clock::now() - stalled_at).count();
    }
    // The silence counts from the relay's last frame, which came a little before the stall.
    EXPECT_GE(noticed, kIdleLimit - 2.5);
    EXPECT_LE(noticed, kIdleLimit + 2.0);
    // Rebuilt with jitter: connected again.
    EXPECT_TRUE(connected(status_until(idle_app->desktop, connected)));
  };
  auto unconfirmed = [&] {
    ASSERT_TRUE(relay_->wait_closed(*sync_socket, 40s));
    const double dropped = std::chrono::duration<double>(Clock::now() - synced_at).count();
    // The batch went out a little before the relay's log showed it here; the pump looks every second.
    EXPECT_GE(dropped, kSyncPatience - 1.0);
    EXPECT_LE(dropped, kSyncPatience + 2.5);
    // Only the one batch went out on that socket.
    EXPECT_EQ(sync_batches(relay_->log(), *sync_socket).size(), 1u);
  };

  std::filesystem::create_directories(dir_.path() / "a");
  std::filesystem::create_directories(dir_.path() / "b");
  std::thread retries([&] { unreachable(dir_.path() / "a", false); });
  std::thread stopped([&] { unreachable(dir_.path() / "b", true); });
  std::thread idle_thread(idle);
  std::thread sync_thread(unconfirmed);
  retries.join();
  stopped.join();
  idle_thread.join();
  sync_thread.join();
}

}  // namespace
}  // namespace kovra::e2e::remote_session
