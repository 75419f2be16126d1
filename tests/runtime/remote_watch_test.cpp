// The controller's watches through `remote.control` against the loopback relay: the exact hellos
// on the right sockets, the lines each frame gives the desktop app in their order, the cursors a
// reconnection resumes from, the back-off after a socket that ended and after an error, and a
// watch replaced or stopped closing its socket.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <regex>

#include <gtest/gtest.h>

#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/remote_control/controller_requests.hpp"
#include "kovra/runtime/remote_control/overview_watch.hpp"
#include "runtime/remote_controller_fixture.hpp"

namespace kovra::runtime::remote_control {
namespace {

using kovra::testing::RelayWatch;
using Clock = std::chrono::steady_clock;

// The lines the runtime writes to the desktop app, parsed as they come.
class Lines {
 public:
  Lines() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(fds_), 0);
    rpc::redirect_output_for_tests(fds_[1]);
    reader_ = std::thread([this] { read(); });
  }
  ~Lines() {
    rpc::redirect_output_for_tests(-1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  // Waits for the next line holding `remote_changed`, and answers its object with its time.
  std::optional<std::pair<json::Value, Clock::time_point>> next(std::chrono::milliseconds patience = 15s) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, patience, [&] { return taken_ < lines_.size(); })) return std::nullopt;
    return lines_[taken_++];
  }
  // Skips lines until one whose `remote_changed` satisfies `match`.
  std::optional<std::pair<json::Value, Clock::time_point>> until(const std::function<bool(const json::Value&)>& match,
                                                                 std::chrono::milliseconds patience = 15s) {
    const auto end = Clock::now() + patience;
    while (Clock::now() < end) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!line) return std::nullopt;
      if (match(line->first)) return line;
    }
    return std::nullopt;
  }
  std::size_t pending() {
    std::lock_guard guard(lock_);
    return lines_.size() - taken_;
  }

 private:
  void read() {
    std::string buffer;
    char block[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], block, sizeof block)) > 0) {
      buffer.append(block, static_cast<std::size_t>(n));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        auto parsed = json::parse(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        if (!parsed || !parsed->is_object() || !parsed->as_object().contains("remote_changed")) continue;
        std::lock_guard guard(lock_);
        lines_.emplace_back(parsed->at("remote_changed"), Clock::now());
        changed_.notify_all();
      }
    }
  }

  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<json::Value, Clock::time_point>> lines_;
  std::size_t taken_ = 0;
};

bool is_state(const json::Value& line, std::string_view state) {
  const auto* connection = line.as_object().if_contains("connection");
  if (connection == nullptr) return false;
  const auto& now = connection->at("state");
  return now.is_string() && now.get_string() == state;
}

json::Value frame(json::Array host_ids, json::Array items) {
  return json::Object{{"type", "overview"}, {"version", 1},         {"host_ids", std::move(host_ids)},
                      {"devices", json::Array{}}, {"items", std::move(items)}};
}

json::Value item(const std::string& host, std::optional<std::int64_t> sequence, std::optional<std::int64_t> after) {
  json::Object out{{"type", "event"}, {"host_id", host}};
  if (sequence) out["sequence"] = *sequence;
  if (after) out["after"] = *after;
  return out;
}

class RemoteWatch : public ControllerFixture {
 protected:
  std::string control(std::string action, json::Object value = {}) {
    return shown(run(handle_control(host, json::Object{{"action", std::move(action)}, {"value", std::move(value)}})));
  }
  void SetUp() override {
    ControllerFixture::SetUp();
    earlier_watches_ = relay_->watches().size();
  }
  // The watch sockets this test opened.
  std::size_t watch_count() const { return relay_->watches().size() - earlier_watches_; }
  // The socket this test opened after its first `known` ones.
  RelayWatch watch_after(std::size_t known) {
    auto watch = relay_->wait_watch(earlier_watches_ + known);
    EXPECT_TRUE(watch);
    return watch.value_or(RelayWatch{});
  }
  static json::Value hello_of(const RelayWatch& watch) {
    auto parsed = json::parse(watch.hello);
    return parsed ? std::move(*parsed) : json::Value(nullptr);
  }
  std::int64_t cursor(const std::string& host_id) {
    std::lock_guard guard(host->controller_lock);
    const auto* at = host->controller.cursors.if_contains(host_id);
    return at != nullptr && at->is_int64() ? at->get_int64() : -1;
  }

  Lines lines;
  std::size_t earlier_watches_ = 0;
};

TEST_F(RemoteWatch, TheOverviewSaysItsHelloAndEachFrameGivesTheConnectionLineThenTheFrame) {
  EXPECT_EQ(control("overview.watch", {{"cursors", json::Object{{kHostA, 3}}},
                                       {"selected", json::Array{json::Value(kHostA), json::Value(kConversation)}}}),
            R"({"watching":true,"connection":{"state":"disconnected","last_synced_at":null}})");
  const auto watch = watch_after(0);
  EXPECT_EQ(watch.role, "overview");
  EXPECT_EQ(watch.target, "/overview/ws");
  const auto hello = hello_of(watch);
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(watch.hello,
            json::to_string(json::Object{{"ticket", hello.at("ticket")},
                                         {"cursors", json::Object{{kHostA, 3}}},
                                         {"selected", json::Array{json::Value(kHostA), json::Value(kConversation)}},
                                         {"features", json::Array{json::Value("agents.v1")}}}));
  auto first = lines.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_string(first->first),
            R"({"connection":{"state":"connecting","last_synced_at":null},"host_enabled":false})");

  const auto sent =
      frame({json::Value(kHostA), json::Value(kHostB)},
            {item(kHostA, 12, 7), item(kHostB, std::nullopt, 7), item(kHostA, std::nullopt, std::nullopt)});
  const std::uint64_t epoch = cache_epoch(*host);
  ASSERT_TRUE(relay_->send(watch.socket, sent));
  auto connected = lines.next();
  auto data = lines.next();
  ASSERT_TRUE(connected && data);
  ASSERT_TRUE(is_state(connected->first, "connected")) << json::to_string(connected->first);
  const auto& synced = connected->first.at("connection").at("last_synced_at");
  ASSERT_TRUE(synced.is_string());
  EXPECT_TRUE(std::regex_match(std::string(synced.get_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(json::to_string(data->first), json::to_string(json::Object{{"overview", sent}, {"host_enabled", false}}));
  // A later item of a host wins; an item with neither sequence nor after counts 0.
  EXPECT_EQ(cursor(kHostA), 0);
  EXPECT_EQ(cursor(kHostB), 7);
  EXPECT_EQ(cache_epoch(*host), epoch);

  // Adding a host leaves the cache; losing one empties it once.
  ASSERT_TRUE(relay_->send(watch.socket, frame({json::Value(kHostA), json::Value(kHostB), json::Value(kConversation)},
                                               {item(kHostA, 4, std::nullopt)})));
  ASSERT_TRUE(lines.until([](const json::Value& l) { return l.as_object().contains("overview"); }));
  EXPECT_EQ(cache_epoch(*host), epoch);
  ASSERT_TRUE(relay_->send(watch.socket, frame({json::Value(kHostA)}, {})));
  ASSERT_TRUE(lines.until([](const json::Value& l) { return l.as_object().contains("overview"); }));
  EXPECT_EQ(cache_epoch(*host), epoch + 1);
}

// The watch's back-offs on a clock the test moves, so each is measured by the host's own clock
// instead of a wall clock a loaded machine stretches.
class RemoteWatchBackOff : public RemoteWatch {
 protected:
  std::shared_ptr<const async::Clock> host_clock() override { return back_off; }
  std::shared_ptr<async::ManualClock> back_off = std::make_shared<async::ManualClock>();
};

TEST_F(RemoteWatchBackOff, AnEndedSocketReconnectsAfter1500MsAndAnErrorAfter5000Ms) {
  ASSERT_EQ(control("overview.watch"),
            R"({"watching":true,"connection":{"state":"disconnected","last_synced_at":null}})");
  auto watch = watch_after(0);
  ASSERT_TRUE(relay_->send(watch.socket, frame({json::Value(kHostA)}, {item(kHostA, 9, std::nullopt)})));
  ASSERT_TRUE(lines.until([](const json::Value& l) { return l.as_object().contains("overview"); }));

  struct Case {
    std::string name;
    std::function<void(std::uint64_t)> end;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"dropped", [](std::uint64_t s) { relay_->drop(s); }, 1500ms},
      {"not JSON", [](std::uint64_t s) { relay_->send_text(s, "{nope"); }, 1500ms},
      {"against the contract",
       [](std::uint64_t s) { relay_->send(s, json::Object{{"type", "overview"}, {"version", 2}}); }, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t known = watch_count();
    c.end(watch.socket);
    auto reconnecting = lines.until([](const json::Value& l) { return is_state(l, "reconnecting"); });
    ASSERT_TRUE(reconnecting);
    // The back-off is due exactly its length after the end (the clock stands still meanwhile), and
    // the next watch waits for it.
    ASSERT_TRUE(back_off->wait_for_sleeper_at(back_off->now() + c.wait));
    EXPECT_EQ(watch_count(), known) << "the watch came back before its back-off";
    back_off->advance(c.wait);
    watch = watch_after(known);
    // The next attempt says "reconnecting" again (a frame was received), and resumes the cursors.
    auto again = lines.next();
    ASSERT_TRUE(again);
    EXPECT_TRUE(is_state(again->first, "reconnecting")) << json::to_string(again->first);
    EXPECT_EQ(hello_of(watch).at("cursors"), (json::Object{{kHostA, 9}}));
  }
}

TEST_F(RemoteWatch, TheHostWatchFollowsItsCursorAndUnwatchClosesIt) {
  ASSERT_EQ(control("watch", {{"host_id", kHostA}, {"after", 5}}), R"({"watching":true})");
  auto watch = watch_after(0);
  EXPECT_EQ(watch.role, "controller");
  EXPECT_EQ(watch.target, "/ws");
  EXPECT_EQ(watch.hello, R"({"ticket":)" + json::to_string(hello_of(watch).at("ticket")) + R"(,"after":5})");

  struct Case {
    json::Value frame;
    std::string line;
  };
  const std::vector<Case> cases = {
      {json::Object{{"type", "ready"}, {"version", 1}, {"after", 9}, {"snapshot_required", true}},
       R"({"host":")" + kHostA + R"(","after":9,"snapshot_required":true,"host_enabled":false})"},
      {json::Object{{"type", "events"}, {"items", json::Array{}}},
       R"({"host":")" + kHostA + R"(","after":9,"host_enabled":false})"},
      {json::Object{{"type", "events"},
                    {"items", json::Array{json::Object{{"sequence", 14}}, json::Object{{"sequence", 15}}}}},
       R"({"host":")" + kHostA + R"(","after":15,"host_enabled":false})"},
      {json::Object{{"type", "ready"}, {"version", 1}, {"after", "x"}, {"snapshot_required", "yes"}},
       R"({"host":")" + kHostA + R"(","after":15,"snapshot_required":false,"host_enabled":false})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(relay_->send(watch.socket, c.frame));
    auto line = lines.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::to_string(line->first), c.line);
  }
  // A dropped socket resumes from the cursor the frames moved; the host watch never touches the
  // connection.
  const std::size_t known = watch_count();
  relay_->drop(watch.socket);
  watch = watch_after(known);
  EXPECT_EQ(hello_of(watch).at("after"), 15);
  EXPECT_EQ(lines.pending(), 0u);

  EXPECT_EQ(control("unwatch"), "{}");
  EXPECT_TRUE(relay_->wait_closed(watch.socket, 5s));
  auto stopped = lines.next();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::to_string(stopped->first),
            R"({"connection":{"state":"disconnected","last_synced_at":null},"host_enabled":false})");
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(watch_count(), known + 1);
}

TEST_F(RemoteWatch, AnotherWatchReplacesTheRunningOneWithoutAStateLineFromIt) {
  ASSERT_TRUE(control("overview.watch").starts_with(R"({"watching":true)"));
  auto first = watch_after(0);
  ASSERT_TRUE(relay_->send(first.socket, frame({json::Value(kHostA)}, {})));
  ASSERT_TRUE(lines.until([](const json::Value& l) { return l.as_object().contains("overview"); }));
  // The reply carries the connection as it was before the call.
  const auto replaced = json::parse(control("overview.watch")).value();
  EXPECT_EQ(replaced.at("connection").at("state"), "connected");
  EXPECT_TRUE(relay_->wait_closed(first.socket, 5s));
  auto next = lines.next();
  ASSERT_TRUE(next);
  EXPECT_TRUE(is_state(next->first, "reconnecting")) << json::to_string(next->first);
  const auto second = watch_after(1);

  // A host watch stops the overview: its socket closes and the connection is left as it was.
  ASSERT_EQ(control("watch", {{"host_id", kHostB}}), R"({"watching":true})");
  EXPECT_TRUE(relay_->wait_closed(second.socket, 5s));
  const auto third = watch_after(2);
  EXPECT_EQ(hello_of(third).at("after"), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.pending(), 0u);
}

TEST(OverviewSocketUrl, EveryTrailingWsGoesBeforeTheOverviewPath) {
  EXPECT_EQ(overview_socket_url("ws://h:1/ws"), "ws://h:1/overview/ws");
  EXPECT_EQ(overview_socket_url("ws://h:1/relay/ws/ws"), "ws://h:1/relay/overview/ws");
  EXPECT_EQ(overview_socket_url("wss://h/socket"), "wss://h/socket/overview/ws");
}

}  // namespace
}  // namespace kovra::runtime::remote_control
