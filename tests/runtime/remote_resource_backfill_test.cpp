// The resource backfill's passes in process against the loopback relay, the session's readiness set
// by hand: one start in five seconds, the relay's answer and the seeding kept for the session, and a
// resource whose stored content fails its manifest read once in the process's life.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/resource_backfill.hpp"
#include "kovra/runtime/transport/relayed.hpp"
#include "runtime/remote_controller_fixture.hpp"

namespace kovra::runtime::remote_host {
namespace {

using kovra::testing::RelayRoute;

// How often each in-process method was called, and with which resource.
struct Calls {
  std::mutex lock;
  std::map<std::string, int> by_name;

  int of(const std::string& name) {
    std::lock_guard guard(lock);
    return by_name[name];
  }
};

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class ResourceBackfill : public remote_control::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    host->set_runtime_call([calls = calls, subsystems = f.subsystems](std::shared_ptr<services::RuntimeServices> live,
                                                                       std::string method, json::Value params) {
      {
        std::lock_guard guard(calls->lock);
        const auto* id = json::member(params, "id");
        ++calls->by_name[method + (id != nullptr && id->is_string() ? " " + std::string(id->get_string()) : "")];
      }
      return transport::call_relayed(live, subsystems, std::move(method), std::move(params));
    });
    ASSERT_EQ(f.call("remote.configure", json::Object{{"enabled", true}, {"configuration", json::Object{}}}),
              R"({"enabled":true,"configuration":{}})");
    f.exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('" + conversation +
           "','t','2026-03-01T08:00:00+00:00','2026-03-01T08:00:00+00:00');"
           "INSERT INTO messages(id,conversation_id,role,content,created_at) VALUES('" + message + "','" +
           conversation + "','assistant','done','2026-03-01T08:00:01+00:00');");
    store_resource(good, "alpha", "alpha");
    store_resource(bad, "tampered", "original");
    std::lock_guard guard(host->host_lock);
    host->state.enabled = true;
    host->state.ready = true;
    host->state.socket = std::make_shared<HostSocket>();
    host->state.socket->connection = 1;
  }

  void TearDown() override {
    {
      std::lock_guard guard(host->host_lock);
      host->state.socket.reset();
      host->state.ready = false;
    }
    host->set_runtime_call({});
    ControllerFixture::TearDown();
  }

  void store_resource(const std::string& id, std::string_view stored, std::string_view described) {
    const std::string manifest = json::to_string(json::Object{
        {"id", id}, {"conversation_id", conversation}, {"message_id", message}, {"version", 1},
        {"name", "out.txt"}, {"mime", "text/plain"}, {"size", static_cast<std::int64_t>(described.size())},
        {"sha256", sha256_hex(described)}, {"width", nullptr}, {"height", nullptr}});
    f.exec("INSERT INTO conversation_resources(id,conversation_id,message_id,run_id,invocation_id,manifest,content,"
           "created_at) VALUES('" + id + "','" + conversation + "','" + message + "','run','inv-" + id + "','" +
           manifest + "',X'" + hex_of(stored) + "','2026-03-01T08:00:02+00:00');");
  }

  json::Object pending(const std::string& id) const {
    return json::Object{{"conversation_id", conversation}, {"id", id}};
  }

  void pass() { run(backfill_resources(host)); }
  // The next pass may start at once, as it would five seconds later.
  void wait_out_interval() {
    std::lock_guard guard(host->host_lock);
    host->state.backfill.next_at.reset();
  }
  // What a new ready frame forgets.
  void new_session() {
    std::lock_guard guard(host->host_lock);
    host->state.backfill.feature = ResourcesFeature::unknown;
    host->state.backfill.seeded = false;
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::string conversation = kovra::uuid::v4();
  std::string message = kovra::uuid::v4();
  std::string good = kovra::uuid::v4();
  std::string bad = kovra::uuid::v4();
};

TEST_F(ResourceBackfill, AResourceThatFailsItsCheckIsReadOnceAndNeverUploaded) {
  relay_->set_device_features(json::Array{json::Value("resources.v1")});
  relay_->set_pending_resources(json::Array{pending(bad), pending(good)});
  pass();
  const auto uploads = relay_->requests(RelayRoute::resource_upload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/remote/hosts/" + identity.id + "/conversations/" + conversation + "/resources/" +
                                 good + "/content");
  EXPECT_EQ(uploads[0].body, "alpha");
  EXPECT_EQ(calls->of("resources.backfill"), 1);
  EXPECT_EQ(calls->of("conversation.resource.get " + bad), 1);

  // Within five seconds of its start no other pass begins.
  pass();
  EXPECT_EQ(relay_->count(RelayRoute::pending_resources), 1u);

  // Later passes of the session keep the relay's answer and the seeding, and leave the bad one be.
  wait_out_interval();
  pass();
  EXPECT_EQ(relay_->count(RelayRoute::pending_resources), 2u);
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
  EXPECT_EQ(calls->of("resources.backfill"), 1);

  // A new session asks and seeds again; the bad one is still not read.
  new_session();
  wait_out_interval();
  pass();
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 2u);
  EXPECT_EQ(calls->of("resources.backfill"), 2);
  EXPECT_EQ(calls->of("conversation.resource.get " + bad), 1);
  EXPECT_EQ(relay_->count(RelayRoute::resource_upload), 1u);
  EXPECT_EQ(relay_->pending_resources().size(), 1u);
}

TEST_F(ResourceBackfill, ARelayWithoutResourcesIsAskedOnceASessionAndNothingMore) {
  relay_->set_pending_resources(json::Array{pending(good)});
  for (int i = 0; i < 2; ++i) {
    wait_out_interval();
    pass();
  }
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::pending_resources), 0u);
  EXPECT_EQ(calls->of("resources.backfill"), 0);

  // Nor does a pass begin while the session is not ready.
  {
    std::lock_guard guard(host->host_lock);
    host->state.ready = false;
  }
  new_session();
  wait_out_interval();
  pass();
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
}

}  // namespace
}  // namespace kovra::runtime::remote_host
