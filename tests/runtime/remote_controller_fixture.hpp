#pragma once
// A controller in process against the loopback relay: a runtime with its state database, a
// remote host linked to the relay (the device registers itself on its first signed request), and
// the remote cache's rows read straight from the database. One relay serves a whole suite.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "runtime/method_test_support.hpp"
#include "support/test_relay.hpp"

namespace kovra::runtime::remote_control {

using kovra::testing::RelayIdentity;
using kovra::testing::RelayReply;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using namespace std::chrono_literals;

// Hosts of the account other than this device (identifiers as the relay would give them).
inline const std::string kHostA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline const std::string kHostB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline const std::string kConversation = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

class ControllerFixture : public ::testing::Test {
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
    relay_->set_device_features(std::nullopt);
    relay_->clear_log();
    for (const auto& id : {kHostA, kHostB}) {
      kovra::testing::RelayDevice device;
      device.id = id;
      device.name = "host";
      relay_->put_device(device);
    }
    host = remote_host::RemoteHost::make(f.runtime.executor(), host_clock());
    host->start(f.services, std::nullopt);
    link();
  }

  void TearDown() override {
    {
      // Ends any watch task: it runs only while the generation is its own.
      std::lock_guard guard(host->controller_lock);
      ++host->controller.watch_generation;
      if (host->controller.watch_token) host->controller.watch_token->cancel();
    }
    host->stop();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (host.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(host.use_count(), 1);
    host.reset();
    rpc::forward_device_event(json::Object{{"event", json::Object{{"kind", "device.owner"}}}});
    rpc::set_device_event_sink({});
    f.runtime.block_on(async::sleep_for(f.runtime.clock(), 50ms));
  }

  void link(const std::string& base = "https://relay.example/", std::optional<std::string> socket_url = {}) {
    json::Object params{{"endpoint", relay_->endpoint()},
                        {"token", relay_->token()},
                        {"socket_url", socket_url.value_or(relay_->ws_url())},
                        {"base", base},
                        {"name", "desk"},
                        {"platform", "linux"},
                        {"identity", identity.to_json()}};
    auto read = host_contract::RemoteLink::from_value(params);
    ASSERT_TRUE(read) << read.error().message;
    auto linked = host->link(std::move(*read));
    ASSERT_TRUE(linked) << linked.error().message;
  }

  // The clock of the host's own delays (the back-offs of its session and its watches).
  virtual std::shared_ptr<const async::Clock> host_clock() { return f.runtime.clock(); }

  template <class T>
  T run(async::Task<T> task) {
    return f.runtime.block_on(std::move(task));
  }

  // The compact value, or "error: <code>".
  static std::string shown(const Result<json::Value>& outcome) {
    return outcome ? json::to_string(*outcome) : "error: " + outcome.error().code;
  }

  // "key|kind|value" of every cache row, by key.
  std::vector<std::string> cache_rows() { return f.rows("SELECT key, kind, value FROM remote_cache ORDER BY key"); }
  std::size_t cache_count() { return cache_rows().size(); }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds patience = 15s) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  static TestRelay* relay_;
  static kovra::testing::RelayCaFile* ca_file_;
  testing::MethodFixture f;
  RelayIdentity identity = RelayIdentity::generate();
  std::shared_ptr<remote_host::RemoteHost> host;
};

inline TestRelay* ControllerFixture::relay_ = nullptr;
inline kovra::testing::RelayCaFile* ControllerFixture::ca_file_ = nullptr;

}  // namespace kovra::runtime::remote_control
