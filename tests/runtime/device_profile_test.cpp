// The device tools' records, their stored profile and revision rows, and the device methods as the
// relayed entry meets them: no request check stands before the readers there, so their own texts
// are the answer, and nothing may be stored for a request that did not read.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/device_tools/device_records.hpp"
#include "kovra/runtime/device_tools/load_profile.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/store/device_profile_rows.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "kovra/runtime/transport/relayed.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::device_tools::profile_test {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;
namespace hc = host_contract;

const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

template <class T>
std::function<std::string()> reading(Result<T> (*read)(const json::Value&), std::string params) {
  return [read, params = std::move(params)] {
    auto value = json::parse(params);
    if (!value) return "unparsed: " + value.error().message;
    auto result = read(*value);
    return result ? std::string() : result.error().message;
  };
}

struct ReadCase {
  std::string name;
  std::function<std::string()> read;
  std::string message;  // empty: reads
};

TEST(DeviceRecords, ReadersAnswerTheirOwnTexts) {
  const std::string scope =
      R"("id":")" + kUuid + R"(","host_id":"h","generation":1,"grant_revision":2,"fingerprint":"f")";
  const std::string tool7 = R"(["read",1,"d",{},"read",[],1000])";
  const std::vector<ReadCase> cases = {
      {"generation object", reading(&hc::Generation::from_value, R"({"generation":7})"), ""},
      {"generation array", reading(&hc::Generation::from_value, "[7]"), ""},
      {"generation array too long", reading(&hc::Generation::from_value, "[7,8]"),
       "invalid length 2, expected fewer elements in array at $"},
      {"generation array empty", reading(&hc::Generation::from_value, "[]"),
       "invalid length 0, expected struct Generation with 1 element at $"},
      {"generation extra member", reading(&hc::Generation::from_value, R"({"generation":5,"x":1})"),
       "unknown field `x`, expected `generation` at $"},
      {"generation negative", reading(&hc::Generation::from_value, R"({"generation":-1})"),
       "invalid value: integer `-1`, expected u64 at $.generation"},
      {"generation with a fraction", reading(&hc::Generation::from_value, R"({"generation":1.5})"),
       "invalid type: floating point `1.5`, expected u64 at $.generation"},
      {"generation written as 1.0", reading(&hc::Generation::from_value, R"({"generation":1.0})"),
       "invalid type: floating point `1.0`, expected u64 at $.generation"},
      {"generation of text", reading(&hc::Generation::from_value, R"("7")"),
       "invalid type: string \"7\", expected struct Generation at $"},
      {"approve tolerates a note",
       reading(&hc::DeviceApprove::from_value,
               R"({"id":")" + kUuid + R"(","fingerprint":"f","grant_revision":1,"approved":true,"note":"n"})"),
       ""},
      {"approve array short", reading(&hc::DeviceApprove::from_value, R"([")" + kUuid + R"(","f",1])"),
       "invalid length 3, expected struct DeviceApprove with 4 elements at $"},
      {"approve array", reading(&hc::DeviceApprove::from_value, R"([")" + kUuid + R"(","f",1,false])"), ""},
      {"scope revision over u32",
       reading(
           &hc::DeviceScope::from_value,
           R"({"id":")" + kUuid + R"(","host_id":"h","generation":1,"grant_revision":4294967296,"fingerprint":"f"})"),
       "invalid value: integer `4294967296`, expected u32 at $.grant_revision"},
      {"scope revision at u32 max",
       reading(
           &hc::DeviceScope::from_value,
           R"({"id":")" + kUuid + R"(","host_id":"h","generation":1,"grant_revision":4294967295,"fingerprint":"f"})"),
       ""},
      {"scope array short", reading(&hc::DeviceScope::from_value, R"([")" + kUuid + R"("])"),
       "invalid length 1, expected struct DeviceScope with 5 elements at $"},
      {"configure array", reading(&hc::DeviceConfigure::from_value, R"([")" + kUuid + R"(",{}])"), ""},
      {"configure permissions a list",
       reading(&hc::DeviceConfigure::from_value, R"({"host_id":")" + kUuid + R"(","permissions":[]})"),
       "invalid type: sequence, expected a map at $.permissions"},
      {"configure extra member",
       reading(&hc::DeviceConfigure::from_value, R"({"host_id":"h","permissions":{},"grant":1})"),
       "unknown field `grant`, expected `host_id` or `permissions` at $"},
      {"configure array short", reading(&hc::DeviceConfigure::from_value, R"(["h"])"),
       "invalid length 1, expected struct DeviceConfigure with 2 elements at $"},
      {"cancel array", reading(&hc::InvocationId::from_value, R"(["i"])"), ""},
      {"cancel array empty", reading(&hc::InvocationId::from_value, "[]"),
       "invalid length 0, expected struct InvocationId with 1 element at $"},
      {"release extra member", reading(&hc::CloudRun::from_value, R"({"cloud_run_id":"c","x":1})"),
       "unknown field `x`, expected `cloud_run_id` at $"},
      {"release array empty", reading(&hc::CloudRun::from_value, "[]"),
       "invalid length 0, expected struct CloudRun with 1 element at $"},
      {"execute as an array", reading(&hc::DeviceExecute::from_value, R"([")" + kUuid + R"(","h",1,2,"f"])"),
       "invalid type: sequence, expected struct DeviceExecute at $"},
      {"execute reconcile only", reading(&hc::DeviceExecute::from_value, "{" + scope + R"(,"reconcile_only":true})"),
       ""},
      {"execute without its host",
       reading(&hc::DeviceExecute::from_value,
               R"({"id":")" + kUuid + R"(","generation":1,"grant_revision":2,"fingerprint":"f"})"),
       "missing field `host_id` at $"},
      {"execute tolerates relay members", reading(&hc::DeviceExecute::from_value, "{" + scope + R"(,"relay":{"a":1}})"),
       ""},
      {"tool of seven", reading(&read_tool_definition, tool7), ""},
      {"tool of nine ending in null", reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,null])"),
       ""},
      {"tool of six", reading(&read_tool_definition, R"(["read",1,"d",{},"read",[]])"),
       "invalid length 6, expected struct ToolDefinition with 9 elements at $"},
      {"tool of ten", reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,null,1])"),
       "invalid length 10, expected fewer elements in array at $"},
      {"tool with an unknown member",
       reading(
           &read_tool_definition,
           R"({"id":"read","version":1,"description":"d","schema":{},"effect":"read","resources":[],"timeout_ms":1,)"
           R"("x":1})"),
       "unknown field `x`, expected one of `id`, `version`, `description`, `schema`, `effect`, `resources`, "
       "`timeout_ms`, `independent_read`, `namespace` at $"},
      {"tool effect unknown", reading(&read_tool_definition, R"(["read",1,"d",{},"delete",[],1000])"),
       "unknown variant `delete`, expected one of `read`, `write`, `unknown` at $[4].effect"},
      {"namespace of two", reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,["n","N"]])"), ""},
      {"namespace exposure unknown",
       reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,["n","N","",null,"eager"]])"),
       "unknown variant `eager`, expected one of `deferred`, `direct` at $[8].namespace[4].exposure"},
      {"namespace exposure as a tagged object",
       reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,["n","N","",null,{"direct":null}]])"),
       ""},
      {"namespace extra member",
       reading(&read_tool_definition, R"(["read",1,"d",{},"read",[],1000,false,{"id":"n","name":"N","x":1}])"),
       "unknown field `x`, expected one of `id`, `name`, `description`, `tool_name`, `exposure` at $[8].namespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.message) << c.name;

  auto seven = read_tool_definition(*json::parse(tool7));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->independent_read);
  EXPECT_FALSE(seven->namespace_);
  auto spaced = read_tool_definition(*json::parse(R"(["read",1,"d",{},"read",[],1000,false,["n","N"]])"));
  ASSERT_TRUE(spaced && spaced->namespace_);
  EXPECT_EQ(spaced->namespace_->description, "");
  EXPECT_FALSE(spaced->namespace_->tool_name);
  EXPECT_EQ(spaced->namespace_->exposure, agent_types::Exposure::deferred);
  auto nulled = hc::DeviceExecute::from_value(*json::parse("{" + scope + R"(,"cloud_run_id":null,"tool":null})"));
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->cloud_run_id || nulled->tool || nulled->cancel);
}

// What keeps a stored profile out at start-up, by the code its warning names.
TEST(DeviceRecords, StoredProfileChecks) {
  DeviceToolsProfile profile{"acct", kUuid, 5, {}};
  profile.grant.version = 3;
  profile.grant.revision = 3;
  const std::string text = profile_text(profile);
  EXPECT_EQ(text.substr(0, text.find(R"(,"grant")")), R"({"actor":"acct","host":")" + kUuid + R"(","generation":5)");
  auto back = read_profile(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, profile);

  auto grant = json::to_string(profile.grant.to_value());
  auto as_array = read_profile(R"(["acct",")" + kUuid + R"(",5,)" + grant + "]");
  ASSERT_TRUE(as_array) << as_array.error().message;
  EXPECT_EQ(*as_array, profile);

  auto with_host = [&](std::string host) {
    auto copy = profile;
    copy.host = std::move(host);
    return profile_text(copy);
  };
  auto code = [](std::string_view stored, std::optional<std::string> account) {
    auto checked = check_stored_profile(stored, account);
    return checked ? std::string("loads") : checked.error().code;
  };
  EXPECT_EQ(code(text, "acct"), "loads");
  EXPECT_EQ(code(with_host("{" + kUuid + "}"), "acct"), "loads");
  EXPECT_EQ(code(text, std::nullopt), "device_profile_identity_changed");
  EXPECT_EQ(code(text, "other"), "device_profile_identity_changed");
  EXPECT_EQ(code(with_host("laptop"), "acct"), "device_profile_invalid");
  EXPECT_EQ(code(text + " x", "acct"), "json");
  EXPECT_EQ(code("not json", "acct"), "json");
  auto refused = profile;
  refused.grant.workspace = "relative/folder";
  EXPECT_EQ(code(profile_text(refused), "acct"), "permissions_invalid");
}

TEST(DeviceProfileRows, RevisionCountsUpAndNeverWraps) {
  TempDir dir;
  auto store = open_state(dir.path() / "state.sqlite");
  auto guard = lock_for_test(store);
  auto& db = guard.connection();
  auto revision = [&] {
    auto read = store::device_profile::revision(db);
    if (!read) return "error: " + read.error().message;
    return *read ? std::to_string(**read) : std::string("none");
  };
  auto store_revision = [&](std::string_view text) {
    ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('device_tools_revision','" +
                        std::string(text) + "')"));
  };
  EXPECT_EQ(revision(), "none");
  EXPECT_EQ(store::device_profile::advance_revision(db).value(), 1u);
  EXPECT_EQ(store::device_profile::advance_revision(db).value(), 2u);
  EXPECT_EQ(revision(), "2");
  store_revision("not a number");
  EXPECT_EQ(store::device_profile::advance_revision(db).value(), 1u);
  store_revision("4294967294");
  EXPECT_EQ(store::device_profile::advance_revision(db).value(), 4294967295u);
  auto past = store::device_profile::advance_revision(db);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, "out_of_range");
  EXPECT_EQ(rows_of(db, "SELECT value FROM metadata WHERE key='device_tools_revision'"),
            std::vector<std::string>{"4294967295"});
  store_revision("-5");
  EXPECT_EQ(revision().substr(0, 6), "error:");
}

// The device methods through the relayed entry, on an assembled runtime with a real database.
struct RelayedFixture {
  RelayedFixture() {
    services = program::assemble_services({{}, runtime.blocking_executor(), runtime.executor(),
                                           std::make_shared<store::Store>(open_state(dir.path() / "state.sqlite"))});
    subsystems = program::assemble_subsystems(services, runtime.executor());
  }
  ~RelayedFixture() { runtime.stop(); }

  std::string call(std::string method, const std::string& params) {
    auto value = json::parse(params);
    if (!value) return "unparsed";
    auto outcome =
        runtime.block_on(transport::call_relayed(services, subsystems, std::move(method), std::move(*value)));
    return outcome ? json::to_string(*outcome) : outcome.error().message;
  }
  std::vector<std::string> device_rows() {
    auto guard = lock_for_test(*services->store);
    return rows_of(guard.connection(),
                   "SELECT key FROM metadata WHERE key LIKE 'device_tools_%' UNION ALL "
                   "SELECT id FROM device_invocations");
  }

  TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;
};

TEST(DeviceRelayedEntry, BadInputGetsTheReadersTextsAndStoresNothing) {
  RelayedFixture f;
  struct Case {
    std::string method;
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"device.tools.", "{}", "Unknown device operation"},
      {"device.tools.Status", "{}", "Unknown device operation"},
      {"device.tools.status.x", "{}", "Unknown device operation"},
      {"device.tools.bind", R"({"generation":-1})", "invalid value: integer `-1`, expected u64 at $.generation"},
      {"device.tools.bind", R"({"generation":1.5})",
       "invalid type: floating point `1.5`, expected u64 at $.generation"},
      {"device.tools.suspend", R"({"generation":1.0})",
       "invalid type: floating point `1.0`, expected u64 at $.generation"},
      {"device.tools.bind", R"({"generation":5,"x":1})", "unknown field `x`, expected `generation` at $"},
      {"device.tools.approve",
       R"({"id":")" + kUuid + R"(","fingerprint":"f","grant_revision":4294967296,"approved":true})",
       "invalid value: integer `4294967296`, expected u32 at $.grant_revision"},
      {"device.tools.approve", R"([")" + kUuid + R"(","f",1])",
       "invalid length 3, expected struct DeviceApprove with 4 elements at $"},
      {"device.tools.reconcile", R"({"id":")" + kUuid + R"(","host_id":"h","generation":1,"grant_revision":2})",
       "missing field `fingerprint` at $"},
      {"device.tools.execute", R"([")" + kUuid + R"(","h",1,2,"f"])",
       "invalid type: sequence, expected struct DeviceExecute at $"},
      {"device.tools.execute",
       R"({"id":")" + kUuid + R"(","host_id":"h","generation":-1,"grant_revision":2,"fingerprint":"f"})",
       "invalid value: integer `-1`, expected u64 at $.generation"},
      {"device.tools.cancel", R"({"id":"i","x":1})", "unknown field `x`, expected `id` at $"},
      {"device.tools.release", R"({"cloud_run_id":1})",
       "invalid type: integer `1`, expected a string at $.cloud_run_id"},
      {"device.tools.configure", R"({"host_id":")" + kUuid + R"(","permissions":{},"x":1})",
       "unknown field `x`, expected `host_id` or `permissions` at $"},
      {"device.tools.configure", R"({"host_id":")" + kUuid + R"(","permissions":[]})",
       "invalid type: sequence, expected a map at $.permissions"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.method, c.params), c.message) << c.method << " " << c.params;
  EXPECT_EQ(f.device_rows(), std::vector<std::string>{});
  // The operations that take no params read none, whatever the relay sends.
  EXPECT_EQ(f.call("device.tools.status", R"({"anything":[1]})"),
            R"({"owner":null,"enabled":false,"grant_revision":null})");
  EXPECT_TRUE(transport::relayable("device.tools.anything"));
  EXPECT_FALSE(transport::relayable("device.revoke"));
}

// Configure's refusals and what each leaves behind, on the relayed road where no schema stands
// before the operation.
TEST(DeviceRelayedEntry, ConfigureRefusalsKeepTheCounterHonest) {
  RelayedFixture f;
  auto exec = [&](const std::string& sql) {
    auto guard = lock_for_test(*f.services->store);
    ASSERT_TRUE(guard.connection().exec(sql));
  };
  auto stored = [&] {
    auto guard = lock_for_test(*f.services->store);
    return rows_of(guard.connection(),
                   "SELECT key||'='||CASE WHEN key='device_tools_profile' THEN json_extract(value,'$.grant.revision') "
                   "ELSE value END FROM metadata WHERE key LIKE 'device_tools_%' ORDER BY key");
  };
  const std::string workspace = std::filesystem::canonical(f.dir.path()).string();
  auto configure = [&](const std::string& host) {
    return f.call("device.tools.configure",
                  R"({"host_id":")" + host + R"(","permissions":{"version":3,"revision":1,"mode":"scoped",)" +
                      R"("workspace":")" + workspace + R"(","shell":"sandbox"}})");
  };
  auto revision_of = [](const std::string& answer) {
    auto value = json::parse(answer);
    return value && value->is_object() ? json::to_string(value->at("grant_revision")) : answer;
  };
  const std::string status = "device.tools.status";

  // No account bound yet: nothing is counted.
  EXPECT_EQ(configure(kUuid), "device_profile_identity_changed");
  EXPECT_EQ(stored(), std::vector<std::string>{});
  exec("INSERT INTO metadata(key,value) VALUES('remote_account','A')");
  EXPECT_EQ(revision_of(configure(kUuid)), "1");
  EXPECT_EQ(stored(), (std::vector<std::string>{"device_tools_profile=1", "device_tools_revision=1"}));

  // An owner makes the device busy for configure and for the update check; the profile stays.
  f.subsystems->device_tools->owner = "cr1";
  EXPECT_EQ(f.call(status, "{}"), R"({"owner":"cr1","enabled":true,"grant_revision":1})");
  EXPECT_EQ(configure(kUuid), "device_busy");
  auto guard_status = f.runtime.block_on(
      transport::dispatch(f.services, f.subsystems, "updates.guard", json::Object{{"operation", "status"}}));
  ASSERT_TRUE(guard_status);
  EXPECT_EQ(json::to_string(*guard_status), R"({"busy":true})");
  f.subsystems->device_tools->owner.reset();
  // Another configure under way: refused at once.
  f.subsystems->device_tools->configuring = true;
  EXPECT_EQ(configure(kUuid), "device_busy");
  f.subsystems->device_tools->configuring = false;
  EXPECT_EQ(f.call(status, "{}"), R"({"owner":null,"enabled":true,"grant_revision":1})");

  // A host that is no UUID spends its revision and leaves nothing lent; the row of the last good
  // configure stays for the next start to judge.
  EXPECT_EQ(configure("laptop"), "device_profile_invalid");
  EXPECT_EQ(f.call(status, "{}"), R"({"owner":null,"enabled":false,"grant_revision":2})");
  EXPECT_EQ(revision_of(configure("{" + kUuid + "}")), "3");

  // At the top of the range the counter fails loudly and nothing changes.
  exec("UPDATE metadata SET value='4294967295' WHERE key='device_tools_revision'");
  EXPECT_EQ(configure(kUuid).substr(0, 16), "Integer 42949672");
  EXPECT_EQ(stored(), (std::vector<std::string>{"device_tools_profile=3", "device_tools_revision=4294967295"}));
  EXPECT_EQ(f.call(status, "{}"), R"({"owner":null,"enabled":false,"grant_revision":4294967295})");
}

}  // namespace
}  // namespace kovra::runtime::device_tools::profile_test
