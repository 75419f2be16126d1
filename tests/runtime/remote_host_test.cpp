// The remote host record: host calls and their answers, the remote_changed line, the reconnection
// back-off and the fencing of stale attempts by `stop`, the controller's accessors; registration,
// relay failures and detaching against the loopback relay.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/transport/routes.hpp"
#include "runtime/state_test_support.hpp"
#include "support/parsed_json.hpp"
#include "support/test_relay.hpp"

namespace kovra::runtime::remote_host {
namespace {

using namespace std::chrono_literals;

using kovra::testing::parsed;

struct HostFixture {
  HostFixture() {
    dir = std::filesystem::temp_directory_path() / ("remote_host_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    out_path = dir / "out.jsonl";
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rpc::redirect_output_for_tests(out);
    host = RemoteHost::make(runtime.executor(), clock);
    host->set_host_call_gate([](std::string_view method) { return transport::gates_of(method).host_call; });
  }
  ~HostFixture() {
    rpc::redirect_output_for_tests(-1);
    ::close(out);
    runtime.stop();
    std::filesystem::remove_all(dir);
  }

  std::vector<json::Value> lines() const {
    std::vector<json::Value> lines;
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) lines.push_back(parsed(line));
    return lines;
  }

  // The nonce of the `index`-th host-call line, once written.
  std::string wait_host_call(std::size_t index = 0) {
    for (int i = 0; i < 3000; ++i) {
      auto written = lines();
      if (written.size() > index) return std::string(written[index].at("host_call").at("nonce").as_string());
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no host call line";
    return {};
  }

  std::size_t pending() const {
    std::lock_guard guard(host->pending_lock);
    return host->pending_host_calls.size();
  }

  std::string outcome(async::JoinHandle<Result<json::Value>>& call) {
    auto joined = call.join_blocking();
    auto result = std::move(*joined).value();
    return result ? json::to_string(*result) : "error: " + result.error().message;
  }

  async::Runtime runtime;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::filesystem::path dir;
  std::filesystem::path out_path;
  int out = -1;
  std::shared_ptr<RemoteHost> host;
};

TEST(RemoteHostCalls, AnswersAsTheAppSentThem) {
  struct Case {
    std::string answer;  // the params of host.call.resolve, "N" standing for the nonce
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"nonce":"N","ok":true})", "null"},
      {R"({"nonce":"N","ok":true,"result":[1,2]})", "[1,2]"},
      {R"({"nonce":"N","ok":false,"error":"device_busy"})", "error: device_busy"},
      {R"({"nonce":"N","ok":false})", "error: remote_command_failed"},
      {R"({"nonce":"N","ok":false,"error":null})", "error: remote_command_failed"},
      // Only the JSON value true is success, whatever else came with it.
      {R"({"nonce":"N","ok":1,"result":"r"})", "error: remote_command_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    HostFixture f;
    auto call = async::spawn(f.runtime.executor(), host_call(f.host, "bootstrap", json::Object{}));
    const auto nonce = f.wait_host_call();
    // The entry is in the table by the time the line can be read.
    EXPECT_EQ(f.pending(), 1u);
    auto text = c.answer;
    text.replace(text.find('N'), 1, nonce);
    resolve(*f.host, nonce, parsed(text));
    EXPECT_EQ(f.outcome(call), c.outcome);
    EXPECT_EQ(f.pending(), 0u);
    const auto line = f.lines().at(0);
    EXPECT_EQ(json::to_string(line.at("host_call").at("method")), R"("bootstrap")");
    EXPECT_EQ(json::to_string(line.at("host_call").at("params")), "{}");
  }
}

TEST(RemoteHostCalls, OffTheListNothingIsWritten) {
  HostFixture f;
  for (const std::string method : {"run.steer", "Run.start", "runtime.init", ""}) {
    auto call = async::spawn(f.runtime.executor(), host_call(f.host, method, json::Object{}));
    EXPECT_EQ(f.outcome(call), "error: remote_host_call_unsupported") << method;
  }
  EXPECT_TRUE(f.lines().empty());
  EXPECT_EQ(f.pending(), 0u);
}

TEST(RemoteHostCalls, SecondAndLateAnswersChangeNothing) {
  HostFixture f;
  auto first = async::spawn(f.runtime.executor(), host_call(f.host, "mcp.list", json::Object{}));
  const auto nonce = f.wait_host_call();
  resolve(*f.host, nonce, parsed(R"({"ok":true,"result":"first"})"));
  resolve(*f.host, nonce, parsed(R"({"ok":true,"result":"second"})"));
  EXPECT_EQ(f.outcome(first), R"("first")");

  // Unanswered: the limit ends the call and takes its entry out; an answer after it finds none.
  auto waiting = async::spawn(f.runtime.executor(), host_call(f.host, "provider.models", json::Object{}));
  const auto late = f.wait_host_call(1);
  ASSERT_TRUE(f.clock->wait_for_sleeper_at(f.clock->now() + 300s));
  f.clock->advance(300s);
  EXPECT_EQ(f.outcome(waiting), "error: remote_host_call_timeout");
  EXPECT_EQ(f.pending(), 0u);
  resolve(*f.host, late, parsed(R"({"ok":true})"));
  EXPECT_EQ(f.pending(), 0u);
}

TEST(RemoteHostChanged, HostEnabledKeepsItsPlaceOrComesLast) {
  HostFixture f;
  f.host->notify_changed(json::Object{{"host_enabled", true}, {"state", "x"}});
  f.host->notify_changed(json::Object{{"state", "y"}});
  {
    std::lock_guard guard(f.host->host_lock);
    f.host->state.enabled = true;
  }
  f.host->notify_changed(json::Object{});
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::to_string(lines[0]), R"({"remote_changed":{"host_enabled":false,"state":"x"}})");
  EXPECT_EQ(json::to_string(lines[1]), R"({"remote_changed":{"state":"y","host_enabled":false}})");
  EXPECT_EQ(json::to_string(lines[2]), R"({"remote_changed":{"host_enabled":true}})");
}

TEST(RemoteHostReconnect, BackOffGrowsAndStopFencesIt) {
  HostFixture f;
  const auto start = f.clock->now();
  // Each scheduled attempt raises the count; the delays double up to 16 s, then stay at 30 s.
  const std::vector<std::chrono::milliseconds> expected = {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    reconnect_delay(f.host, 0, false);
    EXPECT_TRUE(f.clock->wait_for_sleeper_at(start + expected[i], 5s)) << i;
  }
  {
    std::lock_guard guard(f.host->host_lock);
    EXPECT_EQ(f.host->state.failure_count, expected.size());
  }
  const auto before = f.host->state.generation;
  f.host->stop();
  f.host->stop();
  EXPECT_EQ(f.host->state.generation, before + 2);
  EXPECT_FALSE(f.host->is_current(before));
  // The last task was aborted by the stop; the earlier ones find their generation gone.
  f.clock->advance(30s);
  {
    std::lock_guard guard(f.host->host_lock);
    EXPECT_FALSE(f.host->state.pending_start.has_value());
    EXPECT_FALSE(f.host->state.reconnect.has_value());
  }
  // A stopped host schedules nothing and starts nothing.
  reconnect_delay(f.host, f.host->state.generation, true);
  f.host->ensure_session();
  std::lock_guard guard(f.host->host_lock);
  EXPECT_EQ(f.host->state.failure_count, expected.size());
  EXPECT_FALSE(f.host->state.pending_start.has_value());
}

TEST(RemoteHostStop, SuspendsLentToolsOnlyWhenReadyWithThem) {
  HostFixture f;
  auto services = std::make_shared<services::RuntimeServices>();
  struct Seen {
    std::mutex lock;
    std::vector<std::string> calls;
  };
  auto seen = std::make_shared<Seen>();
  f.host->set_runtime_call([seen](std::shared_ptr<services::RuntimeServices>, std::string method,
                                  json::Value params) -> async::Task<Result<json::Value>> {
    std::lock_guard guard(seen->lock);
    seen->calls.push_back(method + " " + json::to_string(params));
    co_return json::Value(json::Object{});
  });
  f.host->start(services, std::nullopt);
  auto calls = [&] {
    std::lock_guard guard(seen->lock);
    return seen->calls;
  };
  auto set_state = [&](bool ready, bool tools) {
    std::lock_guard guard(f.host->host_lock);
    f.host->state.ready = ready;
    f.host->state.device_tools = tools;
    f.host->state.tools_generation = 7;
  };
  set_state(true, false);
  f.host->stop();
  set_state(false, true);
  f.host->stop();
  set_state(true, true);
  f.host->stop();
  for (int i = 0; i < 2000 && calls().empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls(), std::vector<std::string>{R"(device.tools.suspend {"generation":7})"});
  std::lock_guard guard(f.host->host_lock);
  EXPECT_FALSE(f.host->state.ready);
  EXPECT_FALSE(f.host->state.device_tools);
}

// The controller's part of the record: fresh, it is open with its counters at 0; the link's base
// and the state database answer only once a link and the services are there.
TEST(RemoteHostController, AccessorsAnswerOnlyWhatIsThere) {
  HostFixture f;
  EXPECT_FALSE(f.host->is_closed());
  {
    std::lock_guard guard(f.host->controller_lock);
    EXPECT_EQ(f.host->controller.cache_epoch, 0u);
    EXPECT_EQ(f.host->controller.watch_generation, 0u);
    EXPECT_EQ(json::to_string(json::Value(f.host->controller.connection)),
              R"({"state":"disconnected","last_synced_at":null})");
  }
  EXPECT_EQ(f.host->link_base().error().code, "remote_unavailable");
  EXPECT_EQ(f.host->state_store().error().code, "remote_unavailable");

  auto services = std::make_shared<services::RuntimeServices>();
  f.host->start(services, std::nullopt);
  EXPECT_EQ(f.host->state_store().error().code, "remote_unavailable");  // services without a store
  services->store = std::make_shared<store::Store>(store::testing::open_state(f.dir / "state.sqlite"));
  EXPECT_EQ(f.host->state_store().value(), services->store);
  services.reset();
  EXPECT_EQ(f.host->state_store().error().code, "remote_unavailable");

  const auto identity = kovra::testing::RelayIdentity::generate();
  json::Object params{{"endpoint", "http://127.0.0.1:9"}, {"token", "t"}, {"socket_url", "ws://127.0.0.1:9/ws"},
                      {"base", "https://relay.example/remote"}, {"name", "Desk"}, {"platform", "linux"},
                      {"identity", identity.to_json()}};
  ASSERT_TRUE(f.host->link(host_contract::RemoteLink::from_value(params).value()));
  EXPECT_EQ(f.host->link_base().value(), "https://relay.example/remote");
  {
    std::lock_guard guard(f.host->host_lock);
    f.host->state.closed = true;
  }
  EXPECT_TRUE(f.host->is_closed());
}

}  // namespace
}  // namespace kovra::runtime::remote_host

namespace kovra::runtime::remote_host {
namespace {

using kovra::testing::RelayIdentity;
using kovra::testing::RelayReply;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// A host linked to `relay` with `identity` under the name `name`.
struct LinkedHost {
  LinkedHost(TestRelay& relay, const RelayIdentity& identity, std::string name = "Desk") {
    host = RemoteHost::make(runtime.executor(), async::steady_clock(runtime.executor()));
    EXPECT_FALSE(link(relay, identity, std::move(name)));
  }
  ~LinkedHost() { runtime.stop(); }

  // The failure text of linking, none when it linked.
  std::optional<std::string> link(TestRelay& relay, const RelayIdentity& identity, std::string name = "Desk") {
    json::Object params{{"endpoint", relay.endpoint()}, {"token", relay.token()}, {"socket_url", relay.ws_url()},
                        {"base", relay.endpoint() + "remote"}, {"name", std::move(name)}, {"platform", "linux"},
                        {"identity", identity.to_json()}};
    auto read = host_contract::RemoteLink::from_value(params);
    if (!read) return read.error().message;
    auto linked = host->link(std::move(*read));
    if (!linked) return linked.error().message;
    return std::nullopt;
  }

  // The signed GET /devices, as "status code" ("200" on success).
  std::string list() {
    auto sent = runtime.block_on(send(host, relay_request("GET", "/devices", true)));
    if (sent) return "200";
    return std::to_string(sent.failure().status.value_or(0)) + " " + sent.failure().code();
  }

  async::Runtime runtime;
  std::shared_ptr<RemoteHost> host;
};

TEST(RemoteHostRelay, ConcurrentFirstRequestsRegisterOnce) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const auto identity = RelayIdentity::generate();
  LinkedHost linked(relay, identity, std::string(150, 'n'));
  std::vector<async::JoinHandle<remote_relay::RelayResult<remote_relay::RelayReply>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(async::spawn(linked.runtime.executor(), send(linked.host, relay_request("GET", "/devices", true))));
  }
  for (auto& call : calls) {
    auto joined = call.join_blocking();
    EXPECT_TRUE(std::move(*joined).value());
  }
  EXPECT_EQ(relay.count(RelayRoute::challenges), 1u);
  EXPECT_EQ(relay.count(RelayRoute::register_device), 1u);
  EXPECT_EQ(relay.count(RelayRoute::list_devices), 10u);
  EXPECT_TRUE(relay.refusals().empty());
  ASSERT_TRUE(relay.device(identity.id));
  EXPECT_EQ(relay.device(identity.id)->name, std::string(100, 'n'));

  // The same identity again keeps the registration; another one registers first.
  EXPECT_FALSE(linked.link(relay, identity));
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::challenges), 1u);
  const auto other = RelayIdentity::generate(true);
  EXPECT_FALSE(linked.link(relay, other));
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::challenges), 2u);
  EXPECT_TRUE(relay.device(other.id));

  // A link that lands while the old key is being registered leaves the new key unregistered, so
  // the next request registers it instead of signing with a key the relay never saw.
  const auto third = RelayIdentity::generate();
  const auto fourth = RelayIdentity::generate();
  EXPECT_FALSE(linked.link(relay, third));
  auto held = RelayReply::json(200, "{}");
  held.delay = 500ms;
  relay.script(RelayRoute::register_device, held);
  auto racing = async::spawn(linked.runtime.executor(), send(linked.host, relay_request("GET", "/devices", true)));
  ASSERT_TRUE(relay.wait_requests(RelayRoute::register_device, 3, 5s));
  EXPECT_FALSE(linked.link(relay, fourth));
  (void)racing.join_blocking();
  EXPECT_EQ(linked.list(), "200");
  EXPECT_TRUE(relay.device(fourth.id));
}

// The relay forgot the device (its registration was deleted there): the next signed request
// registers the same key again, a request that rejoins does so at once, and a second refusal right
// after is the answer, with one registration for each refusal.
TEST(RemoteHostRelay, ARelayThatForgotTheDeviceIsJoinedAgainOncePerRefusal) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const auto identity = RelayIdentity::generate();
  LinkedHost linked(relay, identity);
  EXPECT_EQ(linked.list(), "200");
  ASSERT_EQ(relay.count(RelayRoute::register_device), 1u);

  relay.forget_device(identity.id);
  EXPECT_EQ(linked.list(), "401 remote_device_unavailable");
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::register_device), 2u);
  EXPECT_TRUE(relay.device(identity.id));

  auto rejoin = [&linked] {
    auto listed = linked.runtime.block_on(request_rejoining(linked.host, relay_request("GET", "/devices", true)));
    return listed ? std::string("200") : listed.error().code;
  };
  relay.forget_device(identity.id);
  EXPECT_EQ(rejoin(), "200");
  EXPECT_EQ(relay.count(RelayRoute::register_device), 3u);

  relay.script(RelayRoute::list_devices, RelayReply::code(401, "remote_device_unavailable"), 2);
  EXPECT_EQ(rejoin(), "remote_device_unavailable");
  EXPECT_EQ(relay.count(RelayRoute::register_device), 4u);
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::register_device), 5u);

  // Another refusal (a device the relay knows but will not serve) keeps the registration.
  relay.script(RelayRoute::list_devices, RelayReply::code(403, "remote_device_revoked"));
  EXPECT_EQ(rejoin(), "remote_device_revoked");
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::register_device), 5u);
}

TEST(RemoteHostRelay, FailuresKeepTheRelaysCodeAndStatus) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  LinkedHost linked(relay, RelayIdentity::generate());
  // A failed registration is the request's failure, and the next request starts over.
  relay.script(RelayRoute::register_device, RelayReply::code(409, "remote_device_conflict"));
  EXPECT_EQ(linked.list(), "409 remote_device_conflict");
  EXPECT_EQ(linked.list(), "200");
  EXPECT_EQ(relay.count(RelayRoute::challenges), 2u);

  struct Case {
    std::string name;
    RelayReply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the relay's code", RelayReply::code(404, "remote_device_unavailable"), "404 remote_device_unavailable"},
      {"an HTML page", RelayReply::html_500(), "500 remote_service_error"},
      {"a plain-text detail", RelayReply::json(400, R"({"detail":"no"})"), "400 remote_service_error"},
      {"a redirect", RelayReply::redirect(), "302 remote_service_error"},
  };
  for (const auto& c : cases) {
    relay.script(RelayRoute::list_devices, c.reply);
    EXPECT_EQ(linked.list(), c.outcome) << c.name;
  }

  // A path that could leave the relay's prefix never leaves at all.
  const auto before = relay.requests().size();
  for (const std::string path : {"/%2e%2e/x", "/a\\b", "/a#b", "//devices", "/a/../b"}) {
    auto sent = linked.runtime.block_on(send(linked.host, relay_request("GET", path, true)));
    ASSERT_FALSE(sent) << path;
    EXPECT_EQ(sent.failure().code(), "remote_path_invalid") << path;
  }
  EXPECT_EQ(relay.requests().size(), before);

  // Detaching forgets the key even when the relay refuses; then nothing signed can leave.
  relay.script(RelayRoute::delete_device, RelayReply::html_500());
  auto detached = linked.runtime.block_on(detach(linked.host));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message, "remote_service_error");
  EXPECT_EQ(linked.list(), "0 remote_device_unavailable");
}

}  // namespace
}  // namespace kovra::runtime::remote_host
