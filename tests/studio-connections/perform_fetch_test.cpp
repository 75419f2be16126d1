// Reading an answer for the core from a loopback HTTPS service of ours: the body as text or
// base64, the transport's failure without the address, and a cancellation mid-answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kovra/base/async/runtime.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "support/github_peer.hpp"

namespace kovra::studio_connections {
namespace {

using namespace std::chrono_literals;

class PerformFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = new kovra::testing::HttpsPeer({"api.fetch.example"});
    kovra::testing::HttpsRoute binary;
    binary.body = std::string("\xff\x00k1", 4);
    peer->route("/binary", binary, "api.fetch.example");
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }

  http::Request request(std::string path, std::string host = "api.fetch.example") {
    HttpClient client;
    client.user_agent = "Kovra-Studio/test";
    client.connect_to = {host + ":443:127.0.0.1:" + std::to_string(peer->port())};
    client.ca_file = peer->ca_file().string();
    auto out = start_request(client, "GET", "https://" + host + path);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  static kovra::testing::HttpsPeer* peer;
  async::Runtime runtime;
};

kovra::testing::HttpsPeer* PerformFetch::peer = nullptr;

TEST_F(PerformFetch, BodyThatIsNotTextComesAsBase64WithTheSecretHidden) {
  ASSERT_TRUE(peer->ready());
  auto answered = runtime.block_on(perform_fetch(request("/binary"), {"k1"}, async::CancellationToken()));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  const auto& object = answered->as_object();
  EXPECT_FALSE(object.contains("body"));
  // "\xff\0" then the marker.
  EXPECT_EQ(object.at("body_base64"), json::Value("/wBbaGlkZGVuIGJ5IEtvdnJhXQ=="));
}

TEST_F(PerformFetch, FailuresAreWordedWithoutTheAddress) {
  // A host the certificate does not name: the TLS check fails.
  auto refused = runtime.block_on(
      perform_fetch(request("/binary?api_key=s3cret", "api.other.example"), {}, async::CancellationToken()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("studio_connection_unreachable: ", 0), 0u) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos);
  EXPECT_EQ(refused.error().message.find("api.other.example"), std::string::npos);
}

// The cancellation ends the request while the peer still holds its answer: the order of the two is
// what is checked, not a time, so a slow machine cannot turn a cancellation that works into a
// failure, nor one that does not into a pass (the answer comes only if the request outlives it).
TEST_F(PerformFetch, ACancelledRequestEndsBeforeThePeerAnswers) {
  // Shared with the peer's handler, which the peer keeps past the test.
  struct Held {
    std::mutex lock;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
    bool answered = false;
  };
  const auto held = std::make_shared<Held>();
  peer->handle(
      "/held",
      [held](const kovra::testing::HttpsRequest&) {
        std::unique_lock guard(held->lock);
        held->arrived = true;
        held->changed.notify_all();
        // Past any wait of the test: a request the cancellation did not end gets its answer here.
        held->changed.wait_for(guard, 120s, [&] { return held->released; });
        held->answered = true;
        kovra::testing::HttpsRoute late;
        late.body = "late";
        return late;
      },
      "api.fetch.example");
  async::CancellationToken cancel;
  std::thread canceller([held, cancel]() mutable {
    std::unique_lock guard(held->lock);
    held->changed.wait(guard, [&] { return held->arrived; });
    cancel.cancel();
  });
  auto fetched = runtime.block_on(perform_fetch(request("/held"), {}, cancel));
  canceller.join();
  bool answered_first = false;
  {
    const std::lock_guard guard(held->lock);
    answered_first = held->answered;
    held->released = true;
  }
  held->changed.notify_all();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message, "studio_connection_cancelled");
  EXPECT_FALSE(answered_first) << "the request ended only when the peer answered";
}

}  // namespace
}  // namespace kovra::studio_connections
