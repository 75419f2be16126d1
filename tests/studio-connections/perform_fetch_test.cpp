// Reading an answer for the core from a loopback HTTPS service of ours: the body as text or
// base64, the transport's failure without the address, and a cancellation mid-answer.

#include <gtest/gtest.h>

#include <chrono>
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
    // Longer than any test waits: only a cancellation or the client's own limit ends a request
    // of it (the peer's end ends its wait).
    kovra::testing::HttpsRoute slow;
    slow.delay = 120s;
    slow.body = "late";
    peer->route("/slow", slow, "api.fetch.example");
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

TEST_F(PerformFetch, ACancelledRequestEndsAtOnce) {
  async::CancellationToken cancel;
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answered = runtime.block_on(perform_fetch(request("/slow"), {}, cancel));
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message, "studio_connection_cancelled");
  // Only the cancellation ends it: the answer would take two minutes.
  EXPECT_LT(waited, 60s);
}

}  // namespace
}  // namespace kovra::studio_connections
