// The host socket's frame handlers and frame sending on a host with a socket record installed by
// hand: what each relay frame changes in the host state, and which frames go out on the queue.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/remote_relay/websocket.hpp"
#include "kovra/runtime/remote_host/frame_loop.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::remote_host {
namespace {

// Gives the frame handlers a host whose socket record, connection 7, has no network behind it. A
// test passes in a relay frame as text and blocks until the handler is done, then looks at three
// places: the host state under its lock, the frames queued on the socket, and the lines written to
// a temporary file. The rest of the host state is left at its defaults, so a test can see what a
// handler changed.
struct FramesFixture {
  FramesFixture() {
    host = RemoteHost::make(runtime.executor(), runtime.clock());
    socket = std::make_shared<HostSocket>();
    socket->connection = 7;
    {
      std::lock_guard guard(host->host_lock);
      host->state.socket = socket;
    }
    out_path = std::filesystem::temp_directory_path() / ("kovra-remote-frames-" + std::to_string(::getpid()));
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rpc::redirect_output_for_tests(out);
  }
  ~FramesFixture() {
    // Output is turned away from the file before the descriptor is closed, since the number may be
    // reused at once.
    rpc::redirect_output_for_tests(-1);
    ::close(out);
    std::filesystem::remove(out_path);
    // Ends the reconnection a lost socket scheduled, so the runtime has nothing left to wait for.
    host->stop();
    runtime.join();
  }

  // The frame is handled as coming from the fixture's own connection. The handler has returned
  // when this does, so its effects can be checked without waiting.
  Result<void> frame(std::string_view text) {
    return runtime.block_on(handle_frame(host, socket->connection, std::string(text)));
  }
  // Takes the frames off the queue, so an empty answer means nothing was sent since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    while (auto text = socket->outbound.try_pop()) texts.push_back(*text);
    return texts;
  }
  std::vector<std::string> lines() {
    std::ifstream in(out_path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<HostSocket> socket;
  std::filesystem::path out_path;
  int out = -1;
};

// Pads the number on the left to the 36 characters of an identifier: controller(12, 'a') has 34
// times "a" and then "12". The filler decides whether the id is well formed: "a", "A" and "-" are
// accepted, while "g" and "z" are not.
std::string controller(int n, char filler = 'a') {
  std::string id = std::to_string(n);
  id.insert(0, 36 - id.size(), filler);
  return R"({"id":")" + id + R"(","name":"d)" + std::to_string(n) + R"(","platform":"linux"})";
}

// Frames that must not make the session ready, and the failure each ends the session with.
TEST(RemoteFrames, FramesThatAreRefusedOrIgnoredTakeNothing) {
  struct Case {
    std::string_view text;
    bool fails;
  };
  // The version has to be the integer 1: the string "1", the number 2, the double 1.0 and a
  // missing version each end the session. A type that is not known, "Ready" in the wrong case
  // among them, is passed over without failing, and so are an object without a type and a value
  // that is no object.
  const Case cases[] = {
      {"not json", true},
      {R"({"type":"ready","version":"1","features":["device_tools_v1"],"generation":4})", true},
      {R"({"type":"ready","version":2,"features":["device_tools_v1"],"generation":4})", true},
      {R"({"type":"ready","version":1.0,"generation":4})", true},
      {R"({"type":"ready","features":["device_tools_v1"]})", true},
      {R"({"type":"Ready","version":1})", false},
      // A command outside the contract ends the session before anything runs.
      {R"({"type":"commands","items":[{"command":null}]})", true},
      {R"({"version":1})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    FramesFixture f;
    {
      std::lock_guard guard(f.host->host_lock);
      // Values other than the defaults, so that a handler which cleared them on a refused frame
      // would be noticed.
      f.host->state.failure_count = 3;
      f.host->state.last_error = "remote_host_reconnecting";
    }
    auto handled = f.frame(c.text);
    EXPECT_EQ(!handled, c.fails) << c.text;
    if (!handled) {
      EXPECT_EQ(handled.error().code, "remote_protocol_unsupported") << c.text;
    }
    // The lock is taken again only once the handler has returned; held across the call, it would
    // block a handler that needs it.
    std::lock_guard guard(f.host->host_lock);
    EXPECT_FALSE(f.host->state.ready) << c.text;
    EXPECT_FALSE(f.host->state.device_tools) << c.text;
    // The refused ready frames carry generation 4, which must not reach the state.
    EXPECT_EQ(f.host->state.tools_generation, 0u) << c.text;
    EXPECT_EQ(f.host->state.failure_count, 3u) << c.text;
    EXPECT_EQ(f.host->state.last_error, "remote_host_reconnecting") << c.text;
  }
}

TEST(RemoteFrames, SyncedTakesTheRelaysSequenceAsItComes) {
  struct Case {
    std::string_view text;
    std::int64_t acknowledged;
  };
  // A value that does not fit a signed 64-bit integer counts as 0: 1.5 is not cut to 1, and
  // 18446744073709551615 does not wrap to -1. A missing value is 0 too, while a negative integer
  // is kept.
  const Case cases[] = {
      {R"({"type":"synced","after":3})", 3},  // lower than before: still taken
      {R"({"type":"synced","after":-2})", -2},
      {R"({"type":"synced","after":1.5})", 0},
      {R"({"type":"synced","after":18446744073709551615})", 0},
      {R"({"type":"synced"})", 0},
  };
  for (const auto& c : cases) {
    FramesFixture f;
    {
      std::lock_guard guard(f.host->host_lock);
      // Starting from 40 makes each expected number a change, so a frame that was ignored cannot
      // pass.
      f.host->state.sync.acknowledged_sequence = 40;
      f.host->state.sync.sync_sent_at = f.host->clock()->now();
    }
    ASSERT_TRUE(f.frame(c.text)) << c.text;
    std::lock_guard guard(f.host->host_lock);
    EXPECT_EQ(f.host->state.sync.acknowledged_sequence, c.acknowledged) << c.text;
    // The mark of a sync under way is cleared even when the sequence in the answer could not be
    // read.
    EXPECT_FALSE(f.host->state.sync.sync_sent_at) << c.text;
  }
}

TEST(RemoteFrames, ControllersJoinedAnnouncesTheFirstTwentyWellFormed) {
  FramesFixture f;
  // Three malformed items come first: an id with letters outside hexadecimal, an id that is too
  // short, and a good id with a number for a name.
  std::string items = controller(0, 'g') + "," + R"({"id":"short","name":"x"})" + "," +
                      R"({"id":"aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa","name":7})";
  // Odd numbers are padded with "A" and even ones with "-", so both fillers are among the twenty
  // that are kept.
  for (int n = 1; n <= 25; ++n) items += "," + controller(n, n % 2 ? 'A' : '-');
  ASSERT_TRUE(f.frame(R"({"type":"controllers_joined","items":[)" + items + "]}"));

  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto announced = json::parse(sent[0]);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->at("type"), "controllers_announced");
  const auto& ids = announced->at("ids").as_array();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), json::Value(json::parse(controller(1, 'A'))->at("id")));
  // The limit counts the items accepted, not those that arrived. Had the three malformed ones used
  // up places, the last would be number 17 instead of 20.
  EXPECT_EQ(ids.back(), json::Value(json::parse(controller(20, '-'))->at("id")));

  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = json::parse(lines[0]);
  ASSERT_TRUE(line);
  const auto& changed = line->at("remote_changed").as_object();
  // The line carries the same number of controllers as the frame, but as whole items with their
  // platform, where the frame has just the ids.
  EXPECT_EQ(changed.at("controllers_joined").as_array().size(), 20u);
  EXPECT_EQ(changed.at("controllers_joined").as_array()[0].at("platform"), "linux");
  EXPECT_EQ(changed.at("host_enabled"), false);

  // Nothing well formed: neither a line nor a frame.
  ASSERT_TRUE(f.frame(R"({"type":"controllers_joined","items":[)" + controller(1, 'z') + "]}"));
  // Items that are no array are treated like an empty list: the frame is accepted and has no
  // effect.
  ASSERT_TRUE(f.frame(R"({"type":"controllers_joined","items":{}})"));
  EXPECT_TRUE(f.sent().empty());
  // The one line is the earlier one, since lines() reads the whole file again.
  EXPECT_EQ(f.lines().size(), 1u);
}

TEST(RemoteFrames, FramesGoOnlyToTheSocketTheyWereMeantFor) {
  FramesFixture f;
  {
    std::lock_guard guard(f.host->host_lock);
    f.host->state.tools_generation = 5;
  }
  const json::Value frame = json::Object{{"type", "receipt"}};
  send_frame_if_current(*f.host, 6, 5, frame);  // an older socket
  send_frame_if_current(*f.host, 7, 4, frame);  // an older ready frame
  EXPECT_TRUE(f.sent().empty());
  send_frame_if_current(*f.host, 7, 5, frame);
  // Takes no connection or generation to compare, so the frame goes to whichever socket the host
  // holds now.
  send_frame(*f.host, frame);
  EXPECT_EQ(f.sent(), (std::vector<std::string>{R"({"type":"receipt"})", R"({"type":"receipt"})"}));

  {
    std::lock_guard guard(f.host->host_lock);
    // Only the host's reference is dropped. The fixture still owns the socket, so its queue can be
    // read afterwards.
    f.host->state.socket.reset();
  }
  send_frame(*f.host, frame);  // no socket: dropped without a word
  EXPECT_TRUE(f.sent().empty());
  EXPECT_FALSE(socket_attached(*f.host, 7));

  // The first name merely begins with the feature asked for, which shows that names are compared
  // whole.
  const json::Array features = {"device_tools_v1x", "device_receipt_v1"};
  EXPECT_FALSE(has_feature(features, "device_tools_v1"));
  EXPECT_TRUE(has_feature(features, "device_receipt_v1"));
}

TEST(RemoteFrames, OnlyTheCurrentSocketsLossEndsTheSession) {
  FramesFixture f;
  // Both numbers have to match for the loss to count; the session generation of this host, which
  // was never started, is 0.
  session_lost(f.host, 6, 0);  // an older socket
  session_lost(f.host, 7, 1);  // an older session generation
  EXPECT_TRUE(socket_attached(*f.host, 7));
  EXPECT_TRUE(f.lines().empty());

  {
    std::lock_guard guard(f.host->host_lock);
    // Both fields are set first so that the checks below see them being cleared.
    f.host->state.ready = true;
    f.host->state.sync.sync_sent_at = f.host->clock()->now();
  }
  session_lost(f.host, 7, 0);
  {
    std::lock_guard guard(f.host->host_lock);
    EXPECT_FALSE(f.host->state.socket);
    EXPECT_FALSE(f.host->state.ready);
    EXPECT_FALSE(f.host->state.sync.sync_sent_at);
    EXPECT_EQ(f.host->state.last_error, "remote_host_reconnecting");
  }
  // The whole file is compared, so the two outdated calls above wrote nothing and the real loss
  // wrote one line.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{R"({"remote_changed":{"host_enabled":false}})"}));
}

TEST(RemoteFrames, SocketTargetsKeepThePathAndQueryAsWritten) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view resource;
  };
  // The scheme and host are lowered in case, a missing port becomes 443 for wss, and the fragment
  // is dropped. A missing path becomes "/", also in front of a query, and backslashes turn into
  // slashes. An IPv6 host keeps its brackets.
  const Case cases[] = {
      {"ws://127.0.0.1:9/ws", false, "127.0.0.1", 9, "/ws"},
      {"wss://localhost/x/y?z=1#frag", true, "localhost", 443, "/x/y?z=1"},
      {"WSS://Relay.Example:8443", true, "relay.example", 8443, "/"},
      {"ws://localhost:9?q", false, "localhost", 9, "/?q"},
      {"ws://localhost:9\\a\\b", false, "localhost", 9, "/a/b"},
      {"wss://[::1]:5/s", true, "[::1]", 5, "/s"},
  };
  for (const auto& c : cases) {
    auto target = socket_target(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->resource, c.resource) << c.url;
  }
  EXPECT_FALSE(socket_target("not a url"));
}

}  // namespace
}  // namespace kovra::runtime::remote_host
