// The controller's watches over stdio against the loopback relay, with the scripted desktop app:
// the overview socket's address and exact hello over ws and over wss with the test CA, the two
// lines of each frame in order, the back-off after a dropped socket and after a frame against the
// contract, the host watch's hello and cursor and `unwatch` closing it, and a stalled relay
// noticed by the idle limit (shortened by the test). The runtime's log holds no ticket and no link
// secret afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/limit_bounds.hpp"
#include "e2e/relay_suite.hpp"
#include "e2e/remote_desktop.hpp"

namespace kovra::e2e::remote_watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kovra::testing::FakeProvider;
using kovra::testing::RelayDevice;
using kovra::testing::RelayIdentity;
using kovra::testing::RelayWatch;
using kovra::testing::TestRelay;

const std::string kHost = "0f0e0d0c-0b0a-4090-8070-605040302010";
const std::string kOther = "1f1e1d1c-1b1a-4191-8171-615141312111";
const std::string kConversation = "11111111-2222-4333-8444-555555555555";

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

json::Value overview_frame(json::Array host_ids, json::Array items) {
  return json::Object{{"type", "overview"}, {"version", 1},           {"host_ids", std::move(host_ids)},
                      {"devices", json::Array{}}, {"items", std::move(items)}};
}

std::string state_of(const json::Object& line) {
  const auto* connection = line.if_contains("connection");
  if (connection == nullptr || !connection->is_object()) return "";
  const auto& state = connection->at("state");
  return state.is_string() ? std::string(state.get_string()) : "";
}

// Every log file's text under the data folder.
std::string log_text(const std::filesystem::path& data) {
  std::string text;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs", failed)) {
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  return text;
}

class RemoteWatchE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    for (const auto& id : {kHost, kOther}) {
      RelayDevice device;
      device.id = id;
      device.name = "host";
      relay_->put_device(device);
    }
  }

  // A runtime on `data` (started with `env`) linked to the relay with its socket at `socket_url`,
  // its device known.
  std::unique_ptr<RelayApp> linked(const std::filesystem::path& data, const std::string& socket_url,
                                   std::vector<std::string> env = {}) {
    std::filesystem::create_directories(data);
    auto app = std::make_unique<RelayApp>(*relay_, provider_, data, std::move(env));
    EXPECT_TRUE(app->session.ready()) << app->session.program().stderr_text();
    EXPECT_EQ(outcome(app->desktop.link(*relay_, identity_, socket_url)), R"({"linked":true})");
    return app;
  }

  static std::string call(RemoteDesktop& desktop, std::string_view action, json::Value value = json::Object{}) {
    return outcome(desktop.call("remote.control", json::Object{{"action", action}, {"value", std::move(value)}}));
  }

  // The desktop app's remote_changed lines, taken one by one with the time each was taken.
  struct Lines {
    RemoteDesktop& desktop;
    std::size_t seen = 0;

    std::optional<std::pair<json::Object, Clock::time_point>> next(std::chrono::milliseconds quiet = 15s) {
      auto line = desktop.wait_remote_changed(seen, quiet);
      if (!line) return std::nullopt;
      ++seen;
      return std::pair{std::move(*line), Clock::now()};
    }
    std::optional<std::pair<json::Object, Clock::time_point>> in_state(std::string_view state,
                                                                       std::chrono::milliseconds quiet = 15s) {
      for (;;) {
        auto line = next(quiet);
        if (!line || state_of(line->first) == state) return line;
      }
    }
  };

  // The watch socket after the `known` first ones, pumping the desktop app while waiting.
  static std::optional<RelayWatch> watch_after(RemoteDesktop& desktop, std::size_t known,
                                               std::chrono::milliseconds patience = 20s) {
    const auto end = Clock::now() + patience;
    while (Clock::now() < end) {
      if (auto watch = relay_->wait_watch(known, 10ms)) return watch;
      desktop.pump_for(10ms);
    }
    return std::nullopt;
  }

  FakeProvider provider_;
  TempDir dir_;
  RelayIdentity identity_ = RelayIdentity::generate();
};


// Over ws and over wss with the test CA: the socket at the overview address with the exact hello,
// and each frame as the connection line, then the frame.
TEST_F(RemoteWatchE2E, TheOverviewWatchSaysItsHelloAndGivesTwoLinesPerFrame) {
  struct Case {
    std::string name;
    std::string socket_url;
  };
  const std::vector<Case> cases = {{"ws", relay_->ws_url()}, {"wss", relay_->wss_url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = dir_.path() / c.name;
    auto app = linked(data, c.socket_url);
    auto& desktop = app->desktop;
    Lines lines{desktop};
    const std::size_t known = relay_->watches().size();
    const auto reply =
        parse(call(desktop, "overview.watch",
                   json::Object{{"cursors", json::Object{{kHost, 2}}},
                                {"selected", json::Array{json::Value(kHost), json::Value(kConversation)}}}));
    EXPECT_EQ(reply, parse(R"({"watching":true,"connection":{"state":"disconnected","last_synced_at":null}})"));
    const auto watch = watch_after(desktop, known);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->target, "/overview/ws");
    const auto hello = parse(watch->hello);
    ASSERT_TRUE(hello.is_object());
    EXPECT_EQ(watch->hello,
              json::to_string(json::Object{{"ticket", hello.at("ticket")},
                                           {"cursors", json::Object{{kHost, 2}}},
                                           {"selected", json::Array{json::Value(kHost), json::Value(kConversation)}},
                                           {"features", json::Array{json::Value("agents.v1")}}}));
    auto connecting = lines.next();
    ASSERT_TRUE(connecting);
    EXPECT_EQ(state_of(connecting->first), "connecting");

    const auto frame =
        overview_frame({json::Value(kHost)}, {json::Object{{"type", "event"}, {"host_id", kHost}, {"sequence", 5}}});
    ASSERT_TRUE(relay_->send(watch->socket, frame));
    auto first = lines.next();
    auto second = lines.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(state_of(first->first), "connected");
    EXPECT_TRUE(first->first.at("connection").at("last_synced_at").is_string());
    EXPECT_EQ(second->first.at("overview"), frame);
    EXPECT_TRUE(second->first.contains("host_enabled"));

    EXPECT_EQ(call(desktop, "unwatch"), "{}");
    EXPECT_TRUE(relay_->wait_closed(watch->socket, 5s));
    const std::string logged = log_text(data);
    EXPECT_EQ(logged.find(std::string(hello.at("ticket").get_string())), std::string::npos);
    EXPECT_EQ(logged.find("\"cursors\""), std::string::npos);
    EXPECT_EQ(leaked_secrets(data, *relay_, identity_), std::vector<std::string>{});
  }
}

TEST_F(RemoteWatchE2E, ADroppedSocketReconnectsAfter1500MsAndARefusedFrameAfter5000Ms) {
  auto app = linked(dir_.path(), relay_->ws_url());
  auto& desktop = app->desktop;
  Lines lines{desktop};
  std::size_t known = relay_->watches().size();
  ASSERT_NE(call(desktop, "overview.watch").find("\"watching\":true"), std::string::npos);
  auto watch = watch_after(desktop, known);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(relay_->send(watch->socket, overview_frame({json::Value(kHost)}, {})));
  ASSERT_TRUE(lines.in_state("connected"));

  struct Case {
    std::string name;
    std::function<void(std::uint64_t)> end;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"dropped", [](std::uint64_t s) { relay_->drop(s); }, 1500ms},
      {"against the contract", [](std::uint64_t s) { relay_->send(s, parse(R"({"type":"overview","version":2})")); },
       5000ms},
  };
  // Each end waits its own back-off (and a busy machine's seconds at most); a dropped watch's is
  // shorter than an error's, so a wait as long as that one took the wrong one. The wait is timed
  // from before the end, which the runtime's back-off can only follow.
  constexpr auto kErrorBackoff = 5000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    known = relay_->watches().size();
    const auto ending = Clock::now();
    c.end(watch->socket);
    ASSERT_TRUE(lines.in_state("reconnecting"));
    watch = watch_after(desktop, known);
    ASSERT_TRUE(watch);
    const auto took = Clock::now() - ending;
    EXPECT_TRUE(ended_by_limit(took, c.wait));
    if (c.wait < kErrorBackoff) {
      EXPECT_LT(took, kErrorBackoff - 100ms);
    }
  }
}

TEST_F(RemoteWatchE2E, TheHostWatchResumesFromItsCursorAndUnwatchClosesIt) {
  auto app = linked(dir_.path(), relay_->ws_url());
  auto& desktop = app->desktop;
  Lines lines{desktop};
  std::size_t known = relay_->watches().size();
  EXPECT_EQ(call(desktop, "watch", json::Object{{"host_id", kHost}, {"after", 4}}), R"({"watching":true})");
  auto watch = watch_after(desktop, known);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->target, "/ws");
  EXPECT_EQ(watch->hello, R"({"ticket":)" + json::to_string(parse(watch->hello).at("ticket")) + R"(,"after":4})");

  ASSERT_TRUE(relay_->send(watch->socket, parse(R"({"type":"ready","version":1,"after":6})")));
  auto ready = lines.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::to_string(ready->first),
            R"({"host":")" + kHost + R"(","after":6,"snapshot_required":false,"host_enabled":false})");
  ASSERT_TRUE(relay_->send(watch->socket, parse(R"({"type":"events","items":[{"sequence":8}]})")));
  auto events = lines.next();
  ASSERT_TRUE(events);
  EXPECT_EQ(json::to_string(events->first), R"({"host":")" + kHost + R"(","after":8,"host_enabled":false})");

  known = relay_->watches().size();
  relay_->drop(watch->socket);
  watch = watch_after(desktop, known);
  ASSERT_TRUE(watch);
  EXPECT_EQ(parse(watch->hello).at("after"), 8);

  EXPECT_EQ(call(desktop, "unwatch"), "{}");
  EXPECT_TRUE(relay_->wait_closed(watch->socket, 5s));
  auto stopped = lines.in_state("disconnected");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(desktop.pump_for(2000ms));
  EXPECT_EQ(relay_->watches().size(), known + 1);
}

// A relay that stops reading the socket answers no ping: the idle limit (60 s in a product, 8 s
// as the test shortens it) notices it once, and the watch takes the error back-off.
TEST_F(RemoteWatchE2E, IdleLimitNoticesAStalledOverviewSocket) {
  constexpr auto kIdleLimit = 8000ms;
  auto app = linked(dir_.path(), relay_->ws_url(), {"KOVRA_RUN_TEST_LIMITS=relay_idle_ms=8000"});
  auto& desktop = app->desktop;
  Lines lines{desktop};
  std::size_t known = relay_->watches().size();
  ASSERT_NE(call(desktop, "overview.watch").find("\"watching\":true"), std::string::npos);
  auto watch = watch_after(desktop, known);
  ASSERT_TRUE(watch);
  const auto sent_at = Clock::now();
  ASSERT_TRUE(relay_->send(watch->socket, overview_frame({json::Value(kHost)}, {})));
  ASSERT_TRUE(lines.in_state("connected"));
  relay_->stall(watch->socket);
  const auto stalled_at = Clock::now();
  known = relay_->watches().size();
  auto noticed = lines.in_state("reconnecting", 30s);
  ASSERT_TRUE(noticed);
  // The silence counts from the runtime's last reading, which came after the relay's last frame
  // was sent and before the stall: the limit is timed from the stall, the time since the frame
  // being how early the program's clock may have started.
  const auto ms = [](Clock::duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); };
  EXPECT_TRUE(ended_by_limit(noticed->second - stalled_at, kIdleLimit, ms(stalled_at - sent_at)));
  auto next = watch_after(desktop, known, 20s);
  ASSERT_TRUE(next);
  // The error back-off follows: timed from the line that told it, which came up to the time past
  // the idle limit late.
  const auto late = noticed->second - sent_at - kIdleLimit;
  EXPECT_TRUE(ended_by_limit(Clock::now() - noticed->second, 5000ms, ms(std::max<Clock::duration>(late, 0ms))));
}

}  // namespace
}  // namespace kovra::e2e::remote_watch
