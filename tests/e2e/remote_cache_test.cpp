// The controller's cache and resource transfers over stdio against the loopback relay: a read
// whose reply races an invalidation is neither answered nor kept; a content reply too large for
// the cache reaches the caller and leaves the kept rows alone; content one byte short fails every
// waiter; a third transfer waits while two run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "e2e/relay_suite.hpp"
#include "e2e/remote_desktop.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::e2e::remote_cache {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayDevice;
using kovra::testing::RelayReply;
using kovra::testing::RelayResource;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

const std::string kHost = "0f0e0d0c-0b0a-4090-8070-605040302010";
const std::string kConversation = "11111111-2222-4333-8444-555555555555";
const std::string kMessage = "12345678-1234-4234-8234-123456789abc";

std::string resource_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "eeeeeeee-eeee-4eee-8eee-%012d", n);
  return text;
}

std::string failed(std::string_view code) { return "error RUNTIME_ERROR: " + std::string(code); }

json::Object control(std::string_view action, json::Value value = json::Object{}) {
  return json::Object{{"action", action}, {"value", std::move(value)}};
}

json::Object resource_value(int n) {
  return json::Object{{"host_id", kHost}, {"conversation_id", kConversation}, {"id", resource_id(n)}};
}

class RemoteCacheE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
    relay_->set_device_features(json::Array{json::Value("resources.v1")});
    app_ = std::make_unique<RelayApp>(*relay_, provider_, dir_.path());
    ASSERT_TRUE(app_->session.ready()) << app_->session.program().stderr_text();
    ASSERT_EQ(outcome(app_->desktop.link(*relay_)), R"({"linked":true})");
  }

  std::string call(std::string_view action, json::Value value = json::Object{}) {
    return outcome(app_->desktop.call("remote.control", control(action, std::move(value))));
  }

  // Sends every request at once, then reads until each has its reply (the result, or the line).
  std::map<std::string, std::string> together(const std::vector<std::pair<std::string, json::Object>>& requests) {
    auto& program = app_->session.program();
    for (const auto& [id, params] : requests) EXPECT_TRUE(program.send(request(id, "remote.control", params)));
    std::map<std::string, std::string> replies;
    app_->desktop.read_until(
        [&](const json::Value& line) {
          const auto* id = json::member(line, "id");
          if (id != nullptr && id->is_string() && json::member(line, "method") == nullptr) {
            const auto* result = json::member(line, "result");
            replies[text_of(*id)] = result != nullptr ? json::to_string(*result) : json::to_string(line);
          }
          return replies.size() == requests.size();
        },
        60s);
    return replies;
  }

  RelayResource stage(int n, const std::string& content) {
    RelayResource resource;
    resource.host_id = kHost;
    resource.conversation_id = kConversation;
    resource.id = resource_id(n);
    resource.record = json::Object{{"id", resource.id},
                                   {"conversation_id", kConversation},
                                   {"message_id", kMessage},
                                   {"version", 1},
                                   {"name", "file.bin"},
                                   {"mime", "application/octet-stream"},
                                   {"size", static_cast<std::int64_t>(content.size())},
                                   {"sha256", kovra::sha256_hex(content)},
                                   {"width", nullptr},
                                   {"height", nullptr}};
    resource.content = content;
    relay_->put_resource(resource);
    return resource;
  }

  static RelayReply slow_content(const std::string& content, std::chrono::milliseconds delay) {
    auto reply = RelayReply::json(200, content);
    reply.content_type = "application/octet-stream";
    reply.delay = delay;
    return reply;
  }

  FakeProvider provider_;
  TempDir dir_;
  std::unique_ptr<RelayApp> app_;
};


// A device list still on its way when an overview read is refused with 404: the refusal empties
// the cache and moves the epoch, so the list that arrives afterwards is neither answered nor kept.
TEST_F(RemoteCacheE2E, AReplyRacingAnInvalidationIsNotKept) {
  auto slow = RelayReply::json(200, R"({"devices":[]})");
  slow.delay = 1500ms;
  relay_->script(RelayRoute::list_devices, slow);
  auto refused = RelayReply::code(404, "remote_not_found");
  refused.delay = 300ms;
  relay_->script(RelayRoute::overview, refused);
  auto replies = together({{"devices", control("devices")}, {"overview", control("overview")}});
  EXPECT_NE(replies["overview"].find("remote_not_found"), std::string::npos) << replies["overview"];
  EXPECT_NE(replies["devices"].find("remote_profile_changed"), std::string::npos) << replies["devices"];
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  EXPECT_EQ(call("devices"), failed("remote_busy"));
}

// A 9 MB resource is more than the cache keeps: the caller gets it whole, the rows kept before
// stay (the device list is still answered from the cache), and the resource itself is not kept.
TEST_F(RemoteCacheE2E, ALargeContentReachesTheCallerAndTheKeptRowsStay) {
  ASSERT_NE(call("devices").find("\"devices\""), std::string::npos);
  const auto large = stage(1, std::string(9 * 1000 * 1000, 'L'));
  const std::string got = call("resource.get", resource_value(1));
  EXPECT_EQ(got.size(), json::to_string(json::Object{{"resource", large.record},
                                                     {"data", base64::encode(large.content)}})
                            .size());
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  EXPECT_NE(call("devices").find("\"online\":false"), std::string::npos);
  relay_->script(RelayRoute::resource_prepare, RelayReply::code(503, "remote_busy"));
  EXPECT_EQ(call("resource.get", resource_value(1)), failed("remote_busy"));
}

TEST_F(RemoteCacheE2E, ContentOneByteShortFailsBothWaiters) {
  stage(2, "twelve bytes");
  relay_->script(RelayRoute::resource_content, slow_content("twelve byte", 500ms));
  auto replies = together({{"a", control("resource.get", resource_value(2))},
                           {"b", control("resource.get", resource_value(2))}});
  EXPECT_NE(replies["a"].find("remote_resource_integrity"), std::string::npos) << replies["a"];
  EXPECT_NE(replies["b"].find("remote_resource_integrity"), std::string::npos) << replies["b"];
  EXPECT_EQ(relay_->count(RelayRoute::resource_content), 1u);
}

// Three resources at once: the third sends its first request only once one of the two ended.
TEST_F(RemoteCacheE2E, AThirdTransferWaitsWhileTwoRun) {
  const std::string content = "same bytes";
  for (int n = 3; n <= 5; ++n) stage(n, content);
  relay_->script(RelayRoute::resource_content, slow_content(content, 1000ms), 3);
  auto replies = together({{"a", control("resource.get", resource_value(3))},
                           {"b", control("resource.get", resource_value(4))},
                           {"c", control("resource.get", resource_value(5))}});
  for (const auto& [id, reply] : replies) EXPECT_NE(reply.find("\"resource\""), std::string::npos) << id;
  // In the relay's order: two prepares, two downloads, and the third prepare only after a
  // download was answered (1 s after it was asked).
  std::vector<std::string> order;
  for (const auto& request : relay_->requests()) {
    if (request.route == RelayRoute::resource_prepare) order.push_back("prepare");
    if (request.route == RelayRoute::resource_content) order.push_back("content");
  }
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::count(order.begin(), order.begin() + 4, "prepare"), 2);
  EXPECT_EQ(order[4], "prepare");
}

}  // namespace
}  // namespace kovra::e2e::remote_cache
