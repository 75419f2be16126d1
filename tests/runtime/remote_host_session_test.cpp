// The host session against the loopback relay, in process: the bring-up's requests in order and
// the exact hello, the verified wss socket and its refusals, the reconnection after a refused
// ready frame, and the outbox sync one confirmed batch at a time across a dropped socket.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/remote_relay/websocket.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/frame_loop.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/store/remote_configuration.hpp"
#include "runtime/method_test_support.hpp"
#include "support/test_relay.hpp"

namespace kovra::runtime::remote_host {
namespace {

using kovra::testing::RelayFrame;
using kovra::testing::RelayIdentity;
using kovra::testing::RelayLeaf;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using namespace std::chrono_literals;

class RemoteHostSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new TestRelay();
    ca_file_ = new kovra::testing::RelayCaFile(*relay_);
  }
  static void TearDownTestSuite() {
    delete ca_file_;
    ca_file_ = nullptr;
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->set_ready_frame(json::Object{{"type", "ready"}, {"version", 1}, {"features", json::Array{}},
                                         {"generation", 1}});
    relay_->set_auto_synced(true);
    host = RemoteHost::make(f.runtime.executor(), host_clock());
    host->start(f.services, std::nullopt);
    host->set_runtime_call([this](std::shared_ptr<services::RuntimeServices>, std::string method,
                                  json::Value params) -> async::Task<Result<json::Value>> {
      std::lock_guard guard(calls_lock);
      calls.push_back(method + " " + json::to_string(params));
      co_return json::Value(json::Object{});
    });
  }
  // The device-event forwarder lives as long as the process, so the runtime is stopped rather
  // than joined (by the fixture); the session's tasks end with the host's stop first.
  void TearDown() override {
    host->stop();
    // Every task of the host holds it: once the test's handle is the last, they all ended.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (host.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host.use_count(), 1);
    // The process's one device-event forwarder may be this host's: with the host gone, the next
    // event ends it, and no later test's event reaches a queue of this stopped runtime.
    host.reset();
    rpc::forward_device_event(json::Object{{"event", json::Object{{"kind", "device.owner"}}}});
    rpc::set_device_event_sink({});
    f.runtime.block_on(async::sleep_for(f.runtime.clock(), 50ms));
  }

  // The clock of the host's own delays (the reconnection back-off, the outbox ticks).
  virtual std::shared_ptr<const async::Clock> host_clock() { return f.runtime.clock(); }

  void link(const std::string& socket_url) {
    json::Object params{{"endpoint", relay_->endpoint()}, {"token", relay_->token()}, {"socket_url", socket_url},
                        {"base", "https://relay.example/"}, {"name", "box"}, {"platform", "linux"},
                        {"identity", identity.to_json()}};
    auto read = host_contract::RemoteLink::from_value(params);
    ASSERT_TRUE(read) << read.error().message;
    auto linked = host->link(std::move(*read));
    ASSERT_TRUE(linked) << linked.error().message;
  }

  // Polls the host state until `done` holds under the host lock.
  bool until(const std::function<bool(const HostState&)>& done, std::chrono::milliseconds patience = 15s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard guard(host->host_lock);
        if (done(host->state)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::optional<std::string> last_error() {
    std::lock_guard guard(host->host_lock);
    return host->state.last_error;
  }

  static TestRelay* relay_;
  static kovra::testing::RelayCaFile* ca_file_;
  testing::MethodFixture f;
  RelayIdentity identity = RelayIdentity::generate();
  std::shared_ptr<RemoteHost> host;
  std::mutex calls_lock;
  std::vector<std::string> calls;
};

TestRelay* RemoteHostSession::relay_ = nullptr;
kovra::testing::RelayCaFile* RemoteHostSession::ca_file_ = nullptr;

TEST_F(RemoteHostSession, BringUpAsksInOrderThenSaysHelloAndBindsOnReady) {
  link(relay_->ws_url());
  relay_->clear_log();
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");

  std::vector<std::string> seen;
  for (const auto& entry : relay_->log()) {
    if (entry.request) {
      seen.push_back(std::string(kovra::testing::route_name(entry.request->route)) +
                     (entry.request->is_signed ? " signed " : " ") + entry.request->body);
    } else if (entry.frame && entry.frame->kind == RelayFrame::Kind::from_runtime && seen.size() < 7) {
      auto hello = json::parse(entry.frame->text);
      seen.push_back(hello && hello->is_object() && hello->as_object().size() == 2 &&
                             hello->at("after") == 0 && hello->at("ticket").is_string()
                         ? "hello"
                         : entry.frame->text);
    }
  }
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[0].rfind("POST /challenges ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("POST /devices ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], "GET /devices signed ");
  EXPECT_EQ(seen[3], "PATCH /devices/{id}/features signed {\"submission_ingress\":1}");
  EXPECT_EQ(seen[4], "POST /session signed {\"role\":\"executor\",\"host_id\":\"" + identity.id + "\"}");
  EXPECT_EQ(seen[5], "hello");
  EXPECT_TRUE(relay_->refusals().empty()) << relay_->refusals().front();
  std::lock_guard guard(calls_lock);
  EXPECT_EQ(calls, std::vector<std::string>{"device.tools.bind {\"generation\":1}"});
}

// What the relay's answers make of an attempt: a refused device list, a relay without the
// features endpoint, a relay that switched hosting off.
TEST_F(RemoteHostSession, RelayAnswersDecideTheAttempt) {
  link(relay_->ws_url());
  // A relay that does not know the device is joined again at once; refusing again right after
  // fails the attempt.
  relay_->script(RelayRoute::list_devices,
                 kovra::testing::RelayReply::code(404, "remote_device_unavailable"), 2);
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.last_error.has_value(); }));
  EXPECT_EQ(last_error(), "remote_device_unavailable");
  // The scheduled retry finds the list again; features answered 405 still reach the ticket.
  relay_->script(RelayRoute::patch_features, kovra::testing::RelayReply::code(405, "remote_method_missing"),
                 kovra::testing::kAlways);
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");
  relay_->clear_scripts();

  // Hosting on here, off at the relay: the local configuration follows and the session is an
  // executor's.
  const auto sessions = relay_->count(RelayRoute::session);
  {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = true;
  }
  relay_->drop(*relay_->open_socket());
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::session, sessions + 1));
  EXPECT_EQ(relay_->requests(RelayRoute::session).back().body,
            "{\"role\":\"executor\",\"host_id\":\"" + identity.id + "\"}");
  std::lock_guard guard(calls_lock);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "remote.configure {\"enabled\":false,\"configuration\":{}}"),
            calls.end());
}

TEST_F(RemoteHostSession, WssIsVerifiedAndRefusalsSayOnlyUnreachable) {
  struct Case {
    RelayLeaf leaf;
    std::string_view reason;  // in the failure's message, which only the log sees
  };
  const Case cases[] = {
      {RelayLeaf::good, ""},
      {RelayLeaf::other_ca, "self-signed certificate in certificate chain"},
      {RelayLeaf::name_mismatch, "hostname mismatch"},
      {RelayLeaf::expired, "certificate has expired"},
  };
  for (const auto& c : cases) {
    remote_relay::SocketTarget target{true, "localhost", relay_->wss_port(c.leaf), "/ws"};
    auto opened = f.runtime.block_on(remote_relay::connect_socket(target));
    if (c.reason.empty()) {
      EXPECT_TRUE(opened) << opened.error().message;
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "remote_unreachable");
    std::string message = opened.error().message;
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
  // The IP literal is checked against the certificate's addresses.
  remote_relay::SocketTarget by_address{true, "127.0.0.1", relay_->wss_port(), "/ws"};
  auto opened = f.runtime.block_on(remote_relay::connect_socket(by_address));
  EXPECT_TRUE(opened) << opened.error().message;

  // Through the session: verified, hello accepted, ready.
  link(relay_->wss_url());
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");
}

// The host's delays on a clock the test moves, so the back-off is measured by the host's own
// clock instead of a wall clock a loaded machine stretches.
class RemoteHostSessionBackOff : public RemoteHostSession {
 protected:
  std::shared_ptr<const async::Clock> host_clock() override { return back_off; }
  std::shared_ptr<async::ManualClock> back_off = std::make_shared<async::ManualClock>();
};

TEST_F(RemoteHostSessionBackOff, ARefusedReadyFrameRebuildsTheSessionAfterTheBackOff) {
  link(relay_->ws_url());
  relay_->set_ready_frame(json::Object{{"type", "ready"}, {"version", "1"}, {"generation", 2}});
  const auto sessions = relay_->count(RelayRoute::session);
  const auto sockets = relay_->sockets().size();
  host->ensure_session();
  auto first = relay_->wait_socket(sockets);
  ASSERT_TRUE(first);
  relay_->set_ready_frame(json::Object{{"type", "ready"}, {"version", 1}, {"generation", 2}});
  ASSERT_TRUE(relay_->wait_closed(*first));
  EXPECT_TRUE(until([](const HostState& s) { return s.last_error == "remote_host_reconnecting"; }));
  // The refused session never got ready, so its retry is the one timer of the host.
  ASSERT_TRUE(back_off->wait_for_sleepers(1));
  // 1000 ms for the first failure, plus up to 510 ms of jitter after a lost socket.
  back_off->advance(999ms);
  EXPECT_EQ(back_off->sleepers(), 1u) << "the retry came before the back-off";
  EXPECT_EQ(relay_->count(RelayRoute::session), sessions + 1);
  back_off->advance(511ms);
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::session, sessions + 2, 5s));
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; }));
  std::lock_guard guard(host->host_lock);
  EXPECT_EQ(host->state.failure_count, 0u);
  EXPECT_FALSE(host->state.last_error);
}

// The host stops while the relay reads nothing, so the socket's close still waits for the relay's
// answer when the runtime ends. The runtime's end must free the socket's reader and writer with
// it: the leak check of the sanitized build fails the run on any left holding each other.
TEST_F(RemoteHostSession, StopWhileTheRelayReadsNothingLeavesNoTaskBehind) {
  link(relay_->ws_url());
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");
  const auto socket = relay_->open_socket();
  ASSERT_TRUE(socket);
  relay_->stall(*socket);
}

// Whatever the relay writes, the program stays up: a frame that is no JSON and a message over
// 16 MiB each end the socket, and the session comes back.
TEST_F(RemoteHostSession, BadRelayBytesEndTheSocketAndTheSessionComesBack) {
  link(relay_->ws_url());
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");
  const std::function<void(std::uint64_t)> faults[] = {
      [](std::uint64_t socket) { relay_->send_text(socket, "{not json"); },
      [](std::uint64_t socket) { relay_->send_oversize(socket); },
  };
  for (std::size_t i = 0; i < std::size(faults); ++i) {
    const auto socket = relay_->open_socket();
    ASSERT_TRUE(socket) << i;
    const auto known = relay_->sockets().size();
    faults[i](*socket);
    ASSERT_TRUE(relay_->wait_closed(*socket, 10s)) << i;
    ASSERT_TRUE(relay_->wait_socket(known, 10s)) << i;
    ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << i << " " << last_error().value_or("");
  }
}

// The outbox goes out 20 events a batch, the next only after the relay confirmed the last; after
// a dropped socket the next session resumes from the relay's own record of what it holds.
TEST_F(RemoteHostSession, SyncSendsOneConfirmedBatchAtATimeAcrossADroppedSocket) {
  constexpr int kConversations = 45;
  std::string sql;
  for (int n = 0; n < kConversations; ++n) {
    char id[8];
    std::snprintf(id, sizeof id, "c%02d", n);
    sql += std::string("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('") + id + "','t','" +
           "2026-01-01T00:00:00+00:00','2026-01-01T00:00:" + std::string(id + 1) + "+00:00');";
  }
  f.exec(sql);
  {
    auto guard = lock_for_test(*f.services->store);
    auto configured = store::remote::configure(
        guard, json::Object{{"enabled", true}, {"configuration", json::Object{}}});
    ASSERT_TRUE(configured) << configured.error().message;
  }
  // A first session registers the device; then hosting is on at both ends.
  link(relay_->ws_url());
  relay_->set_auto_synced(false);
  host->ensure_session();
  ASSERT_TRUE(until([](const HostState& s) { return s.ready; })) << last_error().value_or("");
  ASSERT_TRUE(relay_->update_device(identity.id, [](auto& device) { device.host_enabled = true; }));
  {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = true;
  }
  const auto sockets = relay_->sockets().size();
  relay_->drop(*relay_->open_socket());
  auto first = relay_->wait_socket(sockets);
  ASSERT_TRUE(first);

  // The sequences of each sync frame the runtime sent on `socket`, read from the relay's log.
  auto batches_in = [](const std::vector<kovra::testing::RelayLogEntry>& log, std::uint64_t socket) {
    std::vector<std::vector<std::int64_t>> batches;
    for (const auto& entry : log) {
      if (!entry.frame || entry.frame->socket != socket || entry.frame->kind != RelayFrame::Kind::from_runtime) {
        continue;
      }
      auto frame = json::parse(entry.frame->text);
      if (!frame || !frame->is_object() || frame->as_object().if_contains("type") == nullptr ||
          frame->at("type") != "sync") {
        continue;
      }
      auto& batch = batches.emplace_back();
      for (const auto& event : frame->at("events").as_array()) batch.push_back(event.at("sequence").as_int64());
    }
    return batches;
  };
  auto syncs = [&](std::uint64_t socket) { return batches_in(relay_->log(), socket); };
  auto wait_batches = [&](std::uint64_t socket, std::size_t count) {
    return relay_->wait_for([&](const auto& log) { return batches_in(log, socket).size() >= count; }, 10s);
  };

  ASSERT_TRUE(wait_batches(*first, 1)) << last_error().value_or("-") << " outbox rows "
                                       << f.rows("SELECT count(*) FROM remote_outbox").front();
  // Two ticks go by without a second batch while the first is unconfirmed.
  std::this_thread::sleep_for(2100ms);
  ASSERT_EQ(syncs(*first).size(), 1u);
  relay_->send_synced(*first, syncs(*first)[0].back());
  ASSERT_TRUE(wait_batches(*first, 2));
  // The second batch is never confirmed: the socket drops and the next session starts over
  // from the relay's record.
  relay_->drop(*first);
  relay_->set_auto_synced(true);
  auto second = relay_->wait_socket(sockets + 1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(relay_->wait_for(
      [&](const auto& log) {
        auto batches = batches_in(log, *second);
        return !batches.empty() && batches.back().back() == kConversations;
      },
      10s));

  std::vector<std::int64_t> expected;
  for (int n = 1; n <= kConversations; ++n) expected.push_back(n);
  const auto before = syncs(*first);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0], std::vector<std::int64_t>(expected.begin(), expected.begin() + 20));
  std::vector<std::int64_t> confirmed = before[0];
  for (const auto& batch : syncs(*second)) {
    EXPECT_LE(batch.size(), 20u);
    confirmed.insert(confirmed.end(), batch.begin(), batch.end());
  }
  // Every sequence once and without a gap, counting only what the relay confirmed.
  EXPECT_EQ(confirmed, expected);
}

}  // namespace
}  // namespace kovra::runtime::remote_host
