// The dispatcher's update gate and routing, the update guard, a params reader, and the relayed
// entry, on a real state database.

#include <set>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "kovra/runtime/transport/relayed.hpp"
#include "kovra/runtime/transport/routes.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

using store::testing::open_state;
using store::testing::TempDir;

struct Fixture {
  // The body runs once all members exist, so it can use `dir` and `runtime` although they are
  // declared further down. The subsystems are built on the services and have to come second.
  Fixture() {
    services = program::assemble_services(
        {{}, runtime.blocking_executor(), runtime.executor(),
         std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
    subsystems = program::assemble_subsystems(services, runtime.executor());
  }
  // The destructor's body runs before any member is destroyed, so the runtime is stopped while the
  // services and subsystems its tasks may use still exist.
  ~Fixture() { runtime.stop(); }

  // The reply's `code` for a failure, or the compact result.
  std::string call(std::string method, json::Value params = json::Object{}) {
    // Blocks until the handler has answered, so a test can check the gate or the database right
    // after the call.
    auto outcome = runtime.block_on(dispatch(services, subsystems, std::move(method), std::move(params)));
    if (outcome) return json::to_string(*outcome);
    return outcome.error().code + ": " + outcome.error().message;
  }

  // The order of these members matters for teardown, which goes backwards: subsystems and services
  // are released before the runtime whose executors they were given, and the directory with the
  // database goes last.
  TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;
};

// The text appears twice because `call` joins code and message, and for this refusal the two are
// the same.
const std::string kUnavailable = "feature_unavailable: feature_unavailable";

TEST(RpcDispatch, UpdateGateAndRouting) {
  // Seeing this refusal means the request got through the gate: `call` sends an empty object by
  // default, and it is the method's own reader that turns it down.
  const std::string kParamsRefused = "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.";
  Fixture f;
  auto& gate = f.services->run_control.update_gate;
  struct Case {
    std::string name;
    bool installing;
    bool desktop_update;
    std::string method;
    std::string outcome;
  };
  // While installing, the methods that start or feed work are refused but a read still passes.
  // With both flags set the installing refusal wins, so that check comes first. Names are matched
  // exactly, and a name the runtime doesn't know gets the same answer as one it leaves to the app.
  const std::vector<Case> cases = {
      // A served method past the gate reaches its handler, which reads the params.
      {"open gate", false, false, "run.start", kParamsRefused},
      {"installing", true, false, "run.start", "update_installing: update_installing"},
      {"installing input", true, false, "run.input", "update_installing: update_installing"},
      {"installing studio", true, false, "studio.core.invoke", "update_installing: update_installing"},
      {"installing read", true, false, "conversation.get", kParamsRefused},
      {"desktop update", false, true, "device.tools.execute", "desktop_update_required: desktop_update_required"},
      // The desktop-update check does not apply to run.input: it reaches its params reader.
      {"desktop update input", false, true, "run.input", kParamsRefused},
      {"both", true, true, "conversation.compact", "update_installing: update_installing"},
      {"init is the loop's", false, false, "runtime.init", kUnavailable},
      {"left to the app", false, false, "studio.install", kUnavailable},
      {"left to the app", false, false, "attachments.resolve", kUnavailable},
      {"left to the app", false, false, "account.status", kUnavailable},
      {"no such name", false, false, "Bootstrap", kUnavailable},
  };
  for (const auto& c : cases) {
    // Both flags are written for every case, so nothing carries over from the previous one.
    gate.installing = c.installing;
    gate.desktop_update_required = c.desktop_update;
    EXPECT_EQ(f.call(c.method), c.outcome) << c.name;
  }
}

TEST(RpcDispatch, UpdateGuardOperations) {
  Fixture f;
  auto& gate = f.services->run_control.update_gate;
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "status"}}), R"({"busy":false})");
  EXPECT_FALSE(gate.installing);
  {
    // A gated request in progress holds a shared permit: the busy check cannot take the gate.
    auto permit = gate.shared();
    EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "prepare"}}), R"({"busy":true})");
    // A prepare that finds the runtime busy must leave the flag alone, or requests would be
    // refused for an install that isn't going to happen.
    EXPECT_FALSE(gate.installing);
  }
  {
    auto& runs = f.services->run_control.active_runs;
    std::lock_guard lock(runs.lock);
    // This time no permit is held and the database has no run; the live entry alone has to make
    // the runtime busy. The lock ends with the block, before the dispatched call looks at the
    // entries.
    runs.runs["r1"] = services::ActiveRun{"c1", async::CancellationToken()};
  }
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "prepare"}}), R"({"busy":true})");
  f.services->run_control.active_runs.runs.clear();
  auto exec = [&](std::string_view sql) {
    auto guard = lock_for_test(*f.services->store);
    ASSERT_TRUE(guard.connection().exec(sql));
  };
  // A run still marked running in the database is busy, even with no live entry.
  exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','t','x','x')");
  // The stored status is `waiting_user`, so a run that is paused for an answer also holds an
  // update back. Setting it to `completed` below is what frees the runtime.
  exec("INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
       "VALUES('r','c','q','f','waiting_user','p','m','x')");
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "status"}}), R"({"busy":true})");
  exec("UPDATE runs SET status='completed'");
  // `status` only reports, while `prepare` also closes the gate when it finds nothing busy. The
  // refused `run.start` that follows shows the effect, and `release` opens the gate again.
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "prepare"}}), R"({"busy":false})");
  EXPECT_TRUE(gate.installing);
  EXPECT_EQ(f.call("run.start"), "update_installing: update_installing");
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "release"}}), R"({"saved":true})");
  EXPECT_FALSE(gate.installing);
  // The policy operation sets the other flag, the one for a required desktop update, and doesn't
  // touch `installing`.
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "policy"}, {"required", true}}), R"({"saved":true})");
  EXPECT_TRUE(gate.desktop_update_required);
  // Only the prefix is compared, because the rest of the message is the JSON reader's wording for
  // an unknown operation.
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "restart"}}).substr(0, 6), "json: ");
  // `required` has no default: a policy request without it is refused and doesn't count as false.
  EXPECT_EQ(f.call("updates.guard", json::Object{{"operation", "policy"}}), "json: missing field `required` at $");
}

TEST(RpcDispatch, EventsAfterACursor) {
  Fixture f;
  {
    auto guard = lock_for_test(*f.services->store);
    // The store is new, so the three events take the cursors 1 to 3. Asking for those after 1
    // returns 2 and 3, as the cursor itself is excluded.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::append_event(guard, "mcp.changed", "", "", json::Object{}));
  }
  auto two = json::parse(f.call("events.list", json::Object{{"after", 1}}));
  ASSERT_TRUE(two) << f.call("events.list", json::Object{{"after", 1}});
  EXPECT_EQ(two->as_array().size(), 2u);
  const std::string refused = "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.";
  // The cursor must be a whole number from zero up that fits a signed 64-bit integer:
  // 9223372036854775808 is 2^63, one more than the largest. An unknown field, a missing cursor and
  // params that aren't an object get the same refusal.
  for (json::Value params : {json::Value(json::Object{{"after", -1}}), json::Value(json::Object{{"after", 1.5}}),
                             json::Value(json::Object{{"after", 1}, {"more", 2}}), json::Value(json::Object{}),
                             json::Value("x"), json::Value(nullptr),
                             json::Value(json::Object{{"after", std::uint64_t{9223372036854775808ull}}})}) {
    EXPECT_EQ(f.call("events.list", params), refused) << json::to_string(params);
  }
}

TEST(RpcDispatch, RelayedEntryServesOnlyItsMethods) {
  Fixture f;
  // The relayed entry takes a weak pointer, so a caller that outlives the services gets an error
  // and doesn't keep them alive. Here the test passes either the fixture's services or an expired
  // pointer.
  auto relayed = [&](std::string method, std::weak_ptr<services::RuntimeServices> services) {
    auto outcome =
        f.runtime.block_on(call_relayed(std::move(services), f.subsystems, std::move(method), json::Object{}));
    return outcome ? json::to_string(*outcome) : outcome.error().code;
  };
  EXPECT_TRUE(relayable("remote.admit"));
  EXPECT_TRUE(relayable("submission.remote.get"));
  // Several of these are served when dispatched directly. The relayed entry has its own narrower
  // list and answers as if the others didn't exist.
  for (std::string method : {"events.list", "updates.guard", "runtime.init", "run.start", "studio.install"}) {
    EXPECT_FALSE(relayable(method)) << method;
    EXPECT_EQ(relayed(method, f.services), "feature_unavailable") << method;
  }
  f.services->run_control.update_gate.installing = true;
  // Being on the relayed list doesn't get a method past the update gate: it is still refused while
  // an install is under way.
  EXPECT_EQ(relayed("device.tools.execute", f.services), "update_installing");
  std::weak_ptr<services::RuntimeServices> gone;
  {
    // The services are released at the end of this block, which leaves `gone` expired. They never
    // handle a request, so a null store and an empty executor are enough.
    auto dropped = program::assemble_services({{}, {}, f.runtime.executor(), nullptr});
    gone = dropped;
  }
  EXPECT_EQ(relayed("remote.admit", gone), "remote_unavailable");
}

// The relayed entry is how the relay reaches this runtime, so the names it serves are pinned:
// one more row marked relayed would hand the relay a method the desktop app alone may call.
TEST(RpcDispatch, RelayedEntryServesExactlyTheTwentyFiveNames) {
  // The two sets are compared whole, so the test fails for a name that was dropped as well as for
  // one that was added. A deliberate change to the relayed routes has to be made here too.
  const std::set<std::string> expected = {
      "agent.stop", "conversation.resource.get", "conversation.submission.get", "device.tools.approve",
      "device.tools.bind", "device.tools.cancel", "device.tools.configure", "device.tools.execute",
      "device.tools.reconcile", "device.tools.release", "device.tools.revoke", "device.tools.status",
      "device.tools.suspend", "remote.admit", "remote.configuration", "remote.configure", "remote.finish",
      "remote.lookup", "remote.mutate", "remote.outbox", "remote.reconcile", "remote.validate",
      "resources.backfill", "submission.remote.bind", "submission.remote.get"};
  std::set<std::string> relayed;
  for (const auto& route : routes()) {
    // The set is collected from the route table itself, so a route that gains the flag shows up
    // here without anyone adding a case for it.
    if (route.gates.relayed) relayed.emplace(route.method);
  }
  EXPECT_EQ(relayed, expected);
  Fixture f;
  // The last two are near misses, a bare prefix and a longer family name. They would get through
  // if `relayable` matched by prefix and not by the full name.
  for (std::string method : {"remote.link", "remote.host.enable", "remote.host.disable", "remote.host.detach",
                             "remote.control", "host.call.resolve", "mcp.add", "device.revoke", "settings.save",
                             "runtime.init", "device.tools", "device.toolsx.status"}) {
    EXPECT_FALSE(relayable(method)) << method;
    auto outcome = f.runtime.block_on(call_relayed(f.services, f.subsystems, method, json::Object{}));
    ASSERT_FALSE(outcome) << method;
    EXPECT_EQ(outcome.error().code, "feature_unavailable") << method;
  }
}

// The skill and MCP rows each pass their family's first checks in the same order: what is read
// first decides which refusal a request gets while a run is active.
TEST(RpcDispatch, SkillAndMcpRowsCheckInTheirOrder) {
  const std::string kParamsRefused = "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.";
  const std::string kRunActive = "skill_run_active: skill_run_active";
  // The MCP family reports its failures under the single code `mcp` and tells them apart by
  // message, so the params refusal has the usual text under a different code.
  const std::string kMcpRunActive = "mcp: Chờ tác vụ hoàn tất trước khi đổi kết nối.";
  const std::string kMcpParams = "mcp: Thông tin gửi tới runtime chưa hợp lệ.";
  // A well-formed id gets a request past the id check, so the check that follows it is the one
  // that answers.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Fixture f;
  struct Case {
    std::string name;
    bool run_active;
    std::string method;
    json::Object params;
    std::string outcome;
  };
  // The params are chosen so that a request would fail more than one check, and the refusal then
  // tells which came first. For example, `skill.trust` with empty params gives the run refusal
  // while a run is active and the params refusal otherwise. The same Studio id passes the managed
  // check in `skill.enable` and fails it in `skill.remove`.
  const std::vector<Case> cases = {
      // The run gate comes before the params of the methods that change the registry.
      {"trust gated first", true, "skill.trust", {}, kRunActive},
      {"trust reads its params", false, "skill.trust", {}, kParamsRefused},
      {"import gated first", true, "skill.import", {}, kRunActive},
      {"git install gated first", true, "skill.git.install", {}, kRunActive},
      // Managed ids are refused from the params, before the gate.
      {"enable reads its params first", true, "skill.enable", {}, kParamsRefused},
      {"enable of a built-in", true, "skill.enable", {{"skill_id", "builtin:x"}, {"enabled", true}},
       "skill_builtin_managed: skill_builtin_managed"},
      {"enable of a Studio's", true, "skill.enable", {{"skill_id", "studio-x:y"}, {"enabled", true}}, kRunActive},
      {"remove of a Studio's", true, "skill.remove", {{"skill_id", "studio-x:y"}},
       "skill_studio_managed: skill_studio_managed"},
      {"remove gated", true, "skill.remove", {{"skill_id", "mine"}}, kRunActive},
      {"update of a built-in", true, "skill.update", {{"skill_id", "builtin:x"}},
       "skill_builtin_managed: skill_builtin_managed"},
      {"update looks its origin up", true, "skill.update", {{"skill_id", "mine"}}, "no_row: Query returned no rows"},
      {"reads are not gated", true, "skill.get", {{"skill_id", "cloud:x"}}, "skill_unavailable: skill_unavailable"},
      // A method on one connection checks for a run before its params and its id.
      {"mcp run check first", true, "mcp.get", {{"connection_id", "abc"}}, kMcpRunActive},
      {"mcp add run check first", true, "mcp.add", {}, kMcpRunActive},
      {"mcp sign-in gated", true, "mcp.authenticate", {{"connection_id", uuid}}, kMcpRunActive},
      {"mcp listing not gated", true, "mcp.list", {}, "[]"},
      {"mcp id", false, "mcp.remove", {{"connection_id", "abc"}}, "mcp: invalid UUID: abc"},
      {"mcp config id", false, "mcp.add", {{"config", json::Object{{"id", "x"}}}}, "mcp: invalid UUID: x"},
      {"mcp config without id", false, "mcp.update", {{"config", json::Object{}}}, "mcp: invalid UUID: "},
      {"mcp enable params", false, "mcp.enable", {{"connection_id", uuid}}, kMcpParams},
      {"mcp connect params", false, "mcp.connect", {{"connection_id", uuid}, {"x", 1}}, kMcpParams},
  };
  for (const auto& c : cases) {
    {
      auto& runs = f.services->run_control.active_runs;
      std::lock_guard lock(runs.lock);
      // The entries are cleared for each case and one is added back only where the case asks for
      // it, so the order of the cases doesn't matter. The block lets go of the lock before the
      // request is dispatched.
      runs.runs.clear();
      if (c.run_active) runs.runs["r1"] = services::ActiveRun{"c1", async::CancellationToken()};
    }
    EXPECT_EQ(f.call(c.method, c.params), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

TEST(RpcDispatch, CredentialsAndTheManagedSession) {
  Fixture f;
  const std::string key_refused = "api_key: API key không hợp lệ.";
  auto save = [&](std::string provider, std::string key) {
    return f.call("credential.save", json::Object{{"provider", provider}, {"key", key}});
  };
  EXPECT_EQ(f.call("credential.status"), "{}");
  // 8192 bytes is the longest key accepted. The next two saves are over it by one.
  EXPECT_EQ(save("openai", std::string(8192, 'k')), R"({"saved":true})");
  EXPECT_EQ(save("openai", std::string(8193, 'k')), key_refused);
  // The two bytes at the end encode one character, so this key has 8192 characters but 8191 + 2 =
  // 8193 bytes. A limit counted in characters would let it through.
  EXPECT_EQ(save("openai", std::string(8191, 'k') + "\xc3\xa9"), key_refused) << "measured in bytes";
  EXPECT_EQ(save("openai", ""), key_refused);
  EXPECT_EQ(save("kovra", "k"), R"({"saved":true})");
  // Provider names are case-sensitive, so this is an unknown provider and not another spelling of
  // `openai`.
  EXPECT_EQ(save("OpenAI", "k"), "provider_invalid: provider_invalid");
  EXPECT_EQ(f.call("credential.save", json::Object{{"provider", "openai"}}),
            "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.");
  // The refused saves changed nothing: `openai` still has the key stored first, and no entry
  // appeared for the misspelt provider. The status tells which providers have a key and not the
  // key.
  EXPECT_EQ(f.call("credential.status"), R"({"kovra":true,"openai":true})");
  EXPECT_EQ(f.call("credential.delete", json::Object{{"provider", "openai"}}), R"({"deleted":true})");
  // Nothing was saved for `groq`, and the answer is the same as for a real deletion, so deleting
  // twice does no harm.
  EXPECT_EQ(f.call("credential.delete", json::Object{{"provider", "groq"}}), R"({"deleted":true})");
  EXPECT_EQ(f.call("credential.status"), R"({"kovra":true})");

  auto session = [](std::string endpoint, std::string token, std::uint64_t payer, std::string provider) {
    return json::Object{{"endpoint", endpoint},
                        {"token", token},
                        {"business_id", payer},
                        {"models", json::Object{{"m", provider}}}};
  };
  // 64 hexadecimal digits, in upper case, which is accepted. The refused tokens below are one
  // digit short or made of a letter outside the hexadecimal range.
  const std::string hex(64, 'A');
  struct Case {
    json::Object params;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {session("http://127.0.0.1:8080/", hex, 7, "openai"), R"({"ready":true})"},
      {session("http://127.0.0.1/", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("http://127.0.0.1:80/", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("http://localhost:8080/", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("https://127.0.0.1:8080/", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("http://127.0.0.1:8080/v1", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("http://127.0.0.1:8080/?a=1", hex, 7, "openai"), "managed_session: Invalid managed transport"},
      {session("http://127.0.0.1:99999/", hex, 7, "openai"), "managed_session: invalid port number"},
      {session("http://127.0.0.1:8080/", hex.substr(1), 7, "openai"), "managed_session: Invalid transport token"},
      {session("http://127.0.0.1:8080/", std::string(64, 'g'), 7, "openai"),
       "managed_session: Invalid transport token"},
      {session("http://127.0.0.1:8080/", hex, 0, "kovra"), "managed_session: Missing payer"},
      {session("http://127.0.0.1:8080/", hex, 7, "kovra"), "managed_session: Invalid managed provider"},
      {session("http://127.0.0.1:8080/", hex, 7, "nosuch"), "managed_session: Invalid managed provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("managed.session", c.params), c.outcome) << json::to_string(c.params);
  // Only the first case was accepted, so the refusals that came after it have not removed the
  // session already in place.
  EXPECT_TRUE(f.services->credentials.has_managed_session());
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

TEST(RpcDispatch, CapabilitiesSave) {
  Fixture f;
  // Reads both metadata rows as one string, with `capabilities` first by the sort order. A missing
  // row adds nothing, so one comparison tells both what was written and what was deleted.
  auto stored = [&] {
    auto guard = lock_for_test(*f.services->store);
    auto rows = store::testing::rows_of(guard.connection(),
                                        "SELECT key||'='||value FROM metadata WHERE key IN "
                                        "('capabilities','device_tools_profile') ORDER BY key");
    std::string out;
    for (const auto& row : rows) out += row + ";";
    return out;
  };
  auto exec = [&](std::string_view sql) {
    auto guard = lock_for_test(*f.services->store);
    ASSERT_TRUE(guard.connection().exec(sql));
  };
  auto save = [&](json::Object params) { return f.call("capabilities.save", std::move(params)); };
  // The lent profile exists twice, as this database row and as the value in memory set below. The
  // test follows both, since ending the loan has to remove both.
  exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('device_tools_profile','{}')");
  auto& lent = *f.subsystems->device_tools;
  lent.profile = device_tools::DeviceToolsProfile{"actor", "host", 5, {}};
  auto held = [&] {
    std::lock_guard guard(lent.profile_lock);
    return lent.profile.has_value();
  };
  // Equal to the current record (all on by default): nothing is written.
  EXPECT_EQ(save({{"browser", true}, {"computer", true}}), R"({"browser":true,"computer":true,"web_search":true})");
  EXPECT_EQ(stored(), "device_tools_profile={};");
  // A web search change alone keeps the lent profile.
  EXPECT_EQ(save({{"browser", true}, {"computer", true}, {"web_search", false}}),
            R"({"browser":true,"computer":true,"web_search":false})");
  EXPECT_EQ(stored(), R"(capabilities={"browser":true,"computer":true,"web_search":false};device_tools_profile={};)");
  // The counters for the two device families, as "browser/computer". They show which family a save
  // has treated as changed.
  auto changes = [&] {
    auto guard = lock_for_test(*f.services->store);
    return std::to_string(guard.state().browser_changes) + "/" + std::to_string(guard.state().computer_changes);
  };
  EXPECT_EQ(changes(), "0/0");
  EXPECT_TRUE(held());
  // Only a change of a device family announces the lent profile's end.
  auto revoked = [&] {
    // The query joins the event count with the conversation, run and payload of the events, so
    // "1|{}" stands for one event that names no conversation and no run and has an empty object as
    // payload.
    auto guard = lock_for_test(*f.services->store);
    auto stmt = guard.connection().prepare(
        "SELECT count(*)||'|'||coalesce(max(conversation_id||run_id||payload),'') FROM runtime_events WHERE "
        "kind='device.profile.revoked'");
    EXPECT_TRUE(stmt && stmt->step().value());
    return std::string(stmt->column_text(0));
  };
  EXPECT_EQ(revoked(), "0|");
  // The active run is given a copy of this token, and the test keeps its own to see whether the
  // run's use of the computer has been cancelled.
  async::CancellationToken computer_use;
  {
    auto& runs = f.services->run_control.active_runs;
    std::lock_guard lock(runs.lock);
    runs.runs["r1"] = services::ActiveRun{"c1", async::CancellationToken()};
    runs.runs["r1"].computer = computer_use;
  }
  // While a run is active, narrowing passes and widening is refused.
  EXPECT_EQ(save({{"browser", false}, {"computer", true}, {"web_search", false}}),
            R"({"browser":false,"computer":true,"web_search":false})");
  // Turning the browser off writes the new record and deletes the profile's row in the same
  // request; the checks below find the copy in memory gone as well.
  EXPECT_EQ(stored(), R"(capabilities={"browser":false,"computer":true,"web_search":false};)");
  EXPECT_EQ(changes(), "1/0");
  EXPECT_EQ(revoked(), "1|{}");
  EXPECT_FALSE(held());
  // The browser was the family that changed, so the run keeps the computer.
  EXPECT_FALSE(computer_use.is_cancelled());
  // Turning the computer off takes it from the active run at once.
  EXPECT_EQ(save({{"browser", false}, {"computer", false}, {"web_search", false}}),
            R"({"browser":false,"computer":false,"web_search":false})");
  EXPECT_TRUE(computer_use.is_cancelled());
  // A second event is announced although no profile was held any more: the event follows the
  // change of a device family, not the presence of a profile.
  EXPECT_EQ(revoked(), "2|{}");
  // Web search isn't a device family, but turning it on still widens what the active run may do,
  // so it is refused like the others.
  EXPECT_EQ(save({{"browser", false}, {"computer", false}, {"web_search", true}}),
            "capabilities: Có thể bật thêm khả năng khi tác vụ hiện tại kết thúc.");
  // The state in memory is checked as well as the reply, since a refused save must not leave the
  // new value behind there.
  EXPECT_FALSE(lock_for_test(*f.services->store).state().capabilities.web_search);
  // Unlike `web_search`, both device families have to be given. The last save shows that an
  // unknown field is refused too.
  EXPECT_EQ(save({{"browser", false}}).substr(0, 6), "json: ");
  EXPECT_EQ(save({{"browser", false}, {"computer", false}, {"extra", 1}}).substr(0, 6), "json: ");
}

}  // namespace
}  // namespace kovra::runtime::transport
