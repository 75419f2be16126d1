// The framed link: replies and their failures, readiness events, the line bound, and a link that
// lost track of a request.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_browser/transport.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "support/loopback_listener.hpp"

namespace kovra::tools_browser {
namespace {

// The back end's side of a socket pair.
struct Link {
  std::unique_ptr<Transport> transport;
  kovra::testing::LoopbackConnection peer;
  ReadinessCache readiness;

  Link() {
    // A write to a closed socket would otherwise raise SIGPIPE and end the whole test process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    peer = kovra::testing::LoopbackConnection(pair[1]);
    // Transport takes two descriptors, so the same end of the pair is duplicated rather than
    // handed over twice under one number.
    transport = Transport::start(Fd(::dup(pair[0])), Fd(pair[0]), {}, readiness);
  }
};

// Answers the next request with `reply` built around its id.
void answer_with(kovra::testing::LoopbackConnection& peer, const std::string& reply_tail) {
  auto line = peer.read_line();
  ASSERT_TRUE(line);
  auto request = json::parse(*line);
  ASSERT_TRUE(request);
  // The id is chosen by the transport, so it has to be read from the request before a matching
  // reply can be built.
  const std::string id(request->at("id").as_string());
  peer.write("{\"id\":\"" + id + "\"" + reply_tail + "}\n");
}

// Blocks the calling thread until the request ends. A test that needs an answer must therefore
// write it from another thread or have written it earlier.
Result<json::Value> ask(async::Runtime& runtime, Transport& transport, async::CancellationToken abandon = {}) {
  return runtime.block_on(transport.request("observe", json::Object{}, abandon, "given up"));
}

TEST(Transport, ReadsRepliesAndTheirFailures) {
  const std::string long_message(600, 'x');
  // 600 characters of two bytes each. The expected cut at 1000 bytes is 500 characters, which
  // shows that the limit counts characters and does not split one.
  const std::string wide_message = [] {
    std::string out;
    for (int i = 0; i < 600; ++i) out += "\xC3\xA9";
    return out;
  }();
  struct Case {
    // Goes right after the id, so it is either empty or starts with a comma.
    std::string tail;
    std::string result;         // compact JSON on success
    std::string failure;        // the failure's message
    bool rejected = false;
  };
  // A reply with neither error nor result succeeds with null. An error that is not an object gives
  // only the general message. Only a boolean false in "dispatched" marks the request as rejected;
  // true and the string "false" do not.
  const std::vector<Case> cases = {
      {",\"error\":null,\"result\":{\"a\":1}", "{\"a\":1}", "", false},
      {"", "null", "", false},
      {",\"error\":\"boom\"", "", "Browser operation failed", false},
      {",\"error\":{\"message\":\"" + long_message + "\"}", "", long_message.substr(0, 500), false},
      {",\"error\":{\"message\":\"" + wide_message + "\"}", "", wide_message.substr(0, 1000), false},
      {",\"error\":{\"message\":\"no\",\"dispatched\":false}", "", "no", true},
      {",\"error\":{\"message\":\"maybe\",\"dispatched\":true}", "", "maybe", false},
      {",\"error\":{\"message\":\"maybe\",\"dispatched\":\"false\"}", "", "maybe", false},
  };
  async::Runtime runtime;
  Link link;
  for (const auto& c : cases) {
    std::thread answering([&] { answer_with(link.peer, c.tail); });
    auto out = ask(runtime, *link.transport);
    // Joined before any ASSERT can return, because destroying a thread that is still joinable
    // terminates the process.
    answering.join();
    if (c.failure.empty()) {
      ASSERT_TRUE(out) << c.tail << ": " << out.error().message;
      EXPECT_EQ(json::to_string(*out), c.result);
      continue;
    }
    ASSERT_FALSE(out) << c.tail;
    EXPECT_EQ(out.error().message, c.failure);
    EXPECT_EQ(tools_common::device_error::Rejected::from(out.error()).has_value(), c.rejected) << c.tail;
  }
  // All the cases ran over one link: an error in a reply fails its request but does not make the
  // link lose its place.
  EXPECT_TRUE(link.transport->in_sync());
}

TEST(Transport, ReadinessEventsNeverAnswerARequest) {
  async::Runtime runtime;
  Link link;
  std::thread answering([&] {
    auto line = link.peer.read_line();
    auto request = json::parse(*line);
    const std::string id(request->at("id").as_string());
    // The event carries the id of the waiting request on purpose. It must update the readiness and
    // leave the request waiting for the real reply.
    link.peer.write("{\"event\":\"browser.readiness\",\"id\":\"" + id +
                    "\",\"tab_authorized\":true,\"tab_id\":\"7\"}\n");
    link.peer.write("{\"id\":\"" + id + "\",\"result\":1}\n");
  });
  auto out = ask(runtime, *link.transport);
  answering.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(json::to_string(*out), "1");
  const auto seen = link.readiness.snapshot();
  EXPECT_EQ(seen.tab_authorized, true);
  EXPECT_EQ(seen.tab_id, "7");
  EXPECT_EQ(seen.session_generation, 1u);
}

TEST(Transport, ALineOfTwoMillionBytesEndsTheLink) {
  async::Runtime runtime;
  for (const std::size_t total : {std::size_t{1'999'999}, std::size_t{2'000'000}}) {
    Link link;
    std::thread answering([&] {
      auto line = link.peer.read_line();
      auto request = json::parse(*line);
      std::string reply = "{\"id\":\"" + std::string(request->at("id").as_string()) + "\",\"result\":\"";
      // The 3 stands for the closing quote, the brace and the newline, so the whole reply with its
      // newline is exactly `total` bytes long.
      reply += std::string(total - reply.size() - 3, 'a') + "\"}\n";
      link.peer.write(reply);
    });
    auto out = ask(runtime, *link.transport);
    answering.join();
    if (total == 1'999'999) {
      EXPECT_TRUE(out) << out.error().message;
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, text::kClosed);
      // The link is not only failed for this request; the shared readiness must also show it as
      // gone.
      EXPECT_EQ(link.readiness.snapshot().transport_connected, false);
    }
  }
}

TEST(Transport, AnAbandonedOrMismatchedRequestLeavesTheLinkUnusable) {
  async::Runtime runtime;
  {
    Link link;
    async::CancellationToken abandon;
    // Cancelled before the request begins. The request line is still written, since answer_with
    // reads it below.
    abandon.cancel();
    auto first = ask(runtime, *link.transport, abandon);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "given up");
    answer_with(link.peer, ",\"result\":1");
    // The late reply to the first request is now on the wire. The second request must fail rather
    // than take that result as its own.
    auto second = ask(runtime, *link.transport);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, text::kInterrupted);
  }
  {
    Link link;
    link.peer.write("{\"id\":\"early\",\"result\":1}\n");
    // Gives the early reply time to arrive before there is a request it could belong to.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto out = ask(runtime, *link.transport);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, text::kIdMismatch);
    EXPECT_FALSE(link.transport->in_sync());
  }
  {
    Link link;
    std::thread answering([&] {
      link.peer.read_line();
      // An event of an unknown name is not skipped: the waiting request ends as if the link had
      // closed.
      link.peer.write("{\"event\":\"other\"}\n");
    });
    auto out = ask(runtime, *link.transport);
    answering.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, text::kClosed);
  }
}

TEST(Readiness, AnOldLinkNeverClearsANewOne) {
  ReadinessCache cache;
  // No link has been connected yet, so an event for generation 0 is dropped and the revision stays
  // 0.
  cache.event(0, json::parse(R"({"event":"browser.readiness","tab_authorized":true})").value());
  EXPECT_EQ(cache.snapshot().revision, 0u);
  const auto first = cache.connected();
  const auto second = cache.connected();
  // The first link reports its end after the second has taken over, and the newer one must stay
  // connected.
  cache.disconnected(first);
  EXPECT_TRUE(cache.snapshot().transport_connected);
  const auto event = json::parse(R"({"event":"browser.readiness","tab_authorized":true,"tab_id":"3"})").value();
  cache.event(second, event);
  const auto revision = cache.snapshot().revision;
  cache.event(second, event);
  // Repeating an event that changes nothing must not raise the revision.
  EXPECT_EQ(cache.snapshot().revision, revision);
  cache.disconnected(second);
  // When the current link ends, authorization becomes a definite false and the tab is forgotten.
  EXPECT_EQ(cache.snapshot().tab_authorized, false);
  EXPECT_FALSE(cache.snapshot().tab_id);
}

}  // namespace
}  // namespace kovra::tools_browser
