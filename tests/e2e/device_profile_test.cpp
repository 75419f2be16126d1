// The profile this device lends its tools under, driven over stdio against the real program: the
// status, configure, bind and suspend answers, the profile across restarts and accounts, a stored
// profile that no longer fits, the update gate, a crash during configure, the request check of the
// device methods, and `device.revoke`.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/project_wire.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::e2e::device_profile_e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkspace = "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// Must be a UUID, since configure refuses a host such as "laptop" at the request check. Tests that
// need a well-formed invocation id borrow it too.
constexpr std::string_view kHost = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// The status of a data folder that was never configured. Its revision is null, while a profile
// that was configured and then withdrawn keeps its number, so comparing with this text also proves
// that no configure ever counted.
const std::string kFresh = R"({"owner":null,"enabled":false,"grant_revision":null})";

// The workspace is the same for each name, so "A" and "B" differ in the account scope alone.
json::Object account(std::string_view name) {
  return json::Object{{"workspace_id", kWorkspace}, {"account_scope", name}};
}

// The revision sent here stays 1 however often it is configured; the program answers with its own
// counter. The desktop is asked for on purpose, so that a missing desktop tool cannot be put down
// to the grant.
json::Object grant(const fs::path& folder) {
  return json::Object{{"version", 3},           {"revision", 1},         {"mode", "scoped"},
                      {"origins", json::Array{}}, {"desktop", true},       {"mcp_tools", json::Array{}},
                      {"workspace", folder.string()}, {"shell", "sandbox"}, {"network", false}};
}

json::Object configure_params(const fs::path& folder) {
  return json::Object{{"host_id", kHost}, {"permissions", grant(folder)}};
}

// Folds success and failure into one string, so a single comparison covers both and a failed check
// shows the error. A refusal reads as "error CODE: message".
std::string result_text(const ProjectAnswer& answer) {
  return answer.ok() ? json::to_string(answer.result()) : "error " + answer.code() + ": " + answer.message();
}

// Writes to the program's database behind its back, so call it while no ProjectWire is open on the
// folder. The key has to be set before the first statement, or the encrypted file cannot be read.
// A failed ASSERT leaves this helper alone: the caller runs on with the failure recorded.
void run_stored_sql(const fs::path& data_dir, const std::string& sql) {
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

std::string one_value(const fs::path& data, const std::string& sql) {
  auto rows = stored_rows(data, sql);
  return rows.empty() ? "<none>" : rows.front();
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The stored JSON
// can then be put into a statement without ending the literal early.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The log lines naming `code` as the reason a stored profile stayed out.
int not_loaded_lines(const fs::path& data, std::string_view code) {
  // A log that does not exist yet gives no lines, so the count is 0 and not an error.
  std::ifstream log(data / "logs" / "runtime.log");
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    // Both parts must stand on the same line. The code is matched with its quotes, so "json" does
    // not count a longer code that merely contains it. The match also relies on the log writing no
    // space after the colon.
    if (line.find("device_profile_not_loaded") != std::string::npos &&
        line.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The whole log as one string, shown when a count of its lines is not the expected one.
std::string profile_log(const fs::path& data) {
  std::ifstream log(data / "logs" / "runtime.log");
  return std::string(std::istreambuf_iterator<char>(log), {});
}

std::vector<std::string> tool_ids(const json::Value& configured) {
  std::vector<std::string> ids;
  for (const auto& tool : configured.at("tools").as_array()) ids.emplace_back(tool.at("id").as_string());
  return ids;
}

// One temporary folder per test holds both the program's data and the lent folder. Several
// ProjectWire objects made in turn within a test therefore act as restarts over the same database.
class DeviceProfileE2E : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data"; }
  fs::path folder() const {
    // The folder has to exist before fs::canonical, which throws on a missing path. Creating it
    // again does nothing, so repeated calls give the same path.
    fs::create_directories(dir.path() / "work");
    return fs::canonical(dir.path() / "work");
  }
  TempDir dir;
};

TEST_F(DeviceProfileE2E, ConfigureBindAndSuspend) {
  ProjectWire wire(data(), account("A"));
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})), kFresh);
  // Browser and computer are switched off before the first configure, so the check on tool ids
  // below sees the effect of these switches although the grant says "desktop": true.
  ASSERT_TRUE(
      wire.call("capabilities.save", json::Object{{"browser", false}, {"computer", false}, {"web_search", true}}).ok());

  const auto first = wire.call("device.tools.configure", configure_params(folder()));
  ASSERT_TRUE(first.ok()) << result_text(first);
  const auto& configured = first.result().as_object();
  EXPECT_EQ(configured.at("enabled"), json::Value(true));
  EXPECT_EQ(configured.at("grant_revision"), json::Value(1));
  EXPECT_EQ(configured.at("fingerprint_scheme"), json::Value("jcs-sha256-v1"));
  EXPECT_TRUE(configured.at("context").is_object());
  // Collects the keys in the order they come, so the comparison fails on an extra member, a
  // missing one or a changed order.
  std::vector<std::string> members;
  for (const auto& member : configured) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"enabled", "grant_revision", "tools", "context", "fingerprint_scheme"}));
  const auto ids = tool_ids(first.result());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "read"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "exec"), ids.end());
  for (const auto& id : ids) {
    EXPECT_FALSE(id.starts_with("browser_") || id.starts_with("desktop_") || id == "request_user") << id;
  }

  // The same params again, still carrying revision 1, are answered with 2: a configure counts even
  // when nothing in the grant changed.
  const auto again = wire.call("device.tools.configure", configure_params(folder()));
  ASSERT_TRUE(again.ok()) << result_text(again);
  EXPECT_EQ(again.result().at("grant_revision"), json::Value(2));
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})),
            R"({"owner":null,"enabled":true,"grant_revision":2})");

  // The browser switched on again: its tools are lent from the next configure on.
  ASSERT_TRUE(
      wire.call("capabilities.save", json::Object{{"browser", true}, {"computer", false}, {"web_search", true}}).ok());
  const auto browsing = wire.call("device.tools.configure", configure_params(folder()));
  ASSERT_TRUE(browsing.ok()) << result_text(browsing);
  EXPECT_EQ(browsing.result().at("grant_revision"), json::Value(3));
  const auto lent = tool_ids(browsing.result());
  EXPECT_NE(std::find(lent.begin(), lent.end(), "browser_observe"), lent.end());
  EXPECT_NE(std::find(lent.begin(), lent.end(), "browser_action"), lent.end());
  // The computer is still switched off, so saving the browser switch must not bring desktop tools
  // along.
  for (const auto& id : lent) EXPECT_FALSE(id.starts_with("desktop_")) << id;

  struct Step {
    std::string method;
    json::Object params;
    std::string answer;
  };
  // The steps share one program and their order matters. After bind 5, suspending 4 hits another
  // generation and gives false; suspending 5 gives true; suspending 5 again finds nothing left to
  // suspend and gives false. The last step adds an unknown member to a valid bind.
  const std::vector<Step> steps = {
      {"device.tools.bind", {{"generation", 5}}, R"({"bound":true})"},
      {"device.tools.suspend", {{"generation", 4}}, R"({"suspended":false})"},
      {"device.tools.suspend", {{"generation", 5}}, R"({"suspended":true})"},
      {"device.tools.suspend", {{"generation", 5}}, R"({"suspended":false})"},
      {"device.tools.bind", {{"generation", 5}, {"x", 1}}, "error INVALID_REQUEST"},
  };
  for (const auto& step : steps) {
    const auto text = result_text(wire.call(step.method, step.params));
    // Compares no more characters than the expected text has, so the last step pins the error code
    // and leaves its message open.
    EXPECT_EQ(text.substr(0, step.answer.size()), step.answer) << step.method << " " << json::to_string(step.params);
  }
}

// The request check of the desktop road refuses what the record readers would, before anything runs.
TEST_F(DeviceProfileE2E, TheHostSchemaRefusesBadParamsFirst) {
  ProjectWire wire(data(), account("A"));
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  const std::string uuid(kHost);
  // Doubles as a marker in the table: a row with exactly this answer is compared by code alone,
  // the others by code and message.
  const std::string schema = "INVALID_REQUEST";
  struct Case {
    std::string name;
    std::string method;
    json::Value params;
    std::string answer;  // the error's code, and its message when the reader answers
  };
  // The schema takes 1.0 for an integer and sets no top to a grant revision: those two reach the
  // record readers, which refuse them in their own words.
  const std::vector<Case> cases = {
      {"negative generation", "device.tools.bind", json::Object{{"generation", -1}}, schema},
      {"generation with a fraction", "device.tools.bind", json::Object{{"generation", 1.5}}, schema},
      {"generation written 1.0", "device.tools.suspend", json::Object{{"generation", 1.0}},
       "RUNTIME_ERROR: invalid type: floating point `1.0`, expected u64 at $.generation"},
      {"revision over u32", "device.tools.reconcile",
       json::Object{{"id", uuid}, {"host_id", "h"}, {"generation", 1}, {"grant_revision", 4294967296ULL},
                    {"fingerprint", "f"}},
       "RUNTIME_ERROR: invalid value: integer `4294967296`, expected u32 at $.grant_revision"},
      {"unknown member", "device.tools.release", json::Object{{"cloud_run_id", "c"}, {"x", 1}}, schema},
      {"unknown member of bind", "device.tools.bind", json::Object{{"generation", 5}, {"x", 1}}, schema},
      {"status with a member", "device.tools.status", json::Object{{"x", 1}}, schema},
      {"a name none of the ten", "device.tools.nope", json::Object{}, schema},
      {"execute as an array", "device.tools.execute", json::Array{uuid, "h", 1, 2, "f"}, schema},
      {"configure without a UUID", "device.tools.configure",
       json::Object{{"host_id", "laptop"}, {"permissions", json::Object{}}}, schema},
  };
  for (const auto& c : cases) {
    const auto answer = wire.call(c.method, c.params);
    // For example, generation -1 is compared as "INVALID_REQUEST", while 1.0 is compared with the
    // reader's full text after "RUNTIME_ERROR: ".
    const std::string got = c.answer == schema ? answer.code() : answer.code() + ": " + answer.message();
    EXPECT_EQ(got, c.answer) << c.name << ": " << result_text(answer);
  }
  // The refused calls must leave no trace: first in the running program's status, then in the
  // database.
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})), kFresh);
  // The program has to end before its database is read from outside, so that nothing is still
  // being written.
  wire.program().close_input();
  wire.program().wait_exit(60s);
  // The pattern covers the stored profile and the revision counter together, so a refused
  // configure may not have raised the counter either.
  EXPECT_EQ(one_value(data(), "SELECT count(*) FROM metadata WHERE key LIKE 'device_tools_%'"), "0");
  EXPECT_EQ(one_value(data(), "SELECT count(*) FROM device_invocations"), "0");
}

TEST_F(DeviceProfileE2E, StatusIsServedWhileAnUpdateInstallsAndExecuteIsNot) {
  ProjectWire wire(data(), account("A"));
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  // The program may still be busy just after its start, so the request is repeated up to 100
  // times, 50 ms apart. The loop tests ok() before it looks at the result, because an error has no
  // "busy" to read.
  auto prepared = wire.call("updates.guard", json::Object{{"operation", "prepare"}});
  for (int attempt = 0; attempt < 100 && prepared.ok() && prepared.result().at("busy") == json::Value(true);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    prepared = wire.call("updates.guard", json::Object{{"operation", "prepare"}});
  }
  // Running out of attempts and getting an error both end here, with the last answer in the
  // failure text.
  ASSERT_EQ(result_text(prepared), R"({"busy":false})");
  // Passes the request check without tool or arguments, as it asks for a reconcile only. The same
  // params are sent during and after the update, so the gate is the one thing that differs.
  const json::Object execute{{"id", kHost}, {"host_id", kHost}, {"generation", 1}, {"grant_revision", 1},
                             {"fingerprint", "f"}, {"reconcile_only", true}};
  EXPECT_EQ(wire.call("device.tools.execute", execute).code(), "update_installing");
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})), kFresh);
  ASSERT_TRUE(wire.call("updates.guard", json::Object{{"operation", "release"}}).ok());
  // What the call gets now is left open; it matters only that the gate no longer answers it.
  EXPECT_NE(wire.call("device.tools.execute", execute).code(), "update_installing");
}

// Each block ends its ProjectWire before the next one opens the same data folder. The accounts run
// A, A, B, which separates a plain restart from a change of account.
TEST_F(DeviceProfileE2E, TheProfileOutlivesARestartButNotAnotherAccount) {
  {
    ProjectWire wire(data(), account("A"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    ASSERT_TRUE(wire.call("device.tools.configure", configure_params(folder())).ok());
  }
  {
    ProjectWire wire(data(), account("A"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})),
              R"({"owner":null,"enabled":true,"grant_revision":1})");
  }
  {
    ProjectWire wire(data(), account("B"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    // The counter stays: a later grant never repeats a revision the last account saw.
    EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})),
              R"({"owner":null,"enabled":false,"grant_revision":1})");
  }
  // Account B's session must have deleted the row. Merely reporting the profile as not enabled
  // would leave A's grant in the database.
  EXPECT_EQ(one_value(data(), "SELECT count(*) FROM metadata WHERE key='device_tools_profile'"), "0");
}

// A stored profile that no longer fits the account or today's checks starts the program not lent,
// says why in one warning line, and is replaced by the next configure.
TEST_F(DeviceProfileE2E, AStoredProfileThatNoLongerLoadsDoesNotBlockTheStart) {
  {
    // This first start creates the database, so the statements below find a metadata table to
    // write to.
    ProjectWire wire(data(), account("A"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  }
  const std::string good_grant = json::to_string(json::Value(grant(folder())));
  // Starts from the accepted grant and changes just the workspace, so the refusal can have no
  // other cause.
  auto relative = grant(folder());
  relative["workspace"] = "relative/folder";
  const std::string refused_grant = json::to_string(json::Value(relative));
  // Joins the stored JSON by hand. The actor and host are not escaped, so pass plain text without
  // quotes or backslashes.
  auto profile = [&](std::string_view actor, std::string_view host, const std::string& grant_text) {
    return R"({"actor":")" + std::string(actor) + R"(","host":")" + std::string(host) +
           R"(","generation":0,"grant":)" + grant_text + "}";
  };
  struct Case {
    std::string name;
    std::string stored;
    std::string code;
  };
  // The first three rows each differ from a fitting profile in one thing: the actor, the grant or
  // the host. The last one is JSON cut off after its first key.
  const std::vector<Case> cases = {
      {"another actor", profile("Z", kHost, good_grant), "device_profile_identity_changed"},
      {"a grant today's checks refuse", profile("A", kHost, refused_grant), "permissions_invalid"},
      {"a host that is no UUID", profile("A", "laptop", good_grant), "device_profile_invalid"},
      {"text that does not read", "{\"actor\":", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the good profile that the previous case's configure stored. That case's ProjectWire
    // is gone by now, as it lived inside the loop body.
    run_stored_sql(data(), "INSERT OR REPLACE INTO metadata(key,value) VALUES('device_tools_profile'," +
                               sql_text(c.stored) + ")");
    ProjectWire wire(data(), account("A"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    EXPECT_EQ(json::to_string(wire.call("device.tools.status", json::Object{}).result().at("enabled")), "false");
    // The remote side's calls meet no lent profile.
    const json::Object call{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"host_id", kHost},
                            {"generation", 0}, {"grant_revision", 1}, {"fingerprint", "f"},
                            {"cloud_run_id", "cr1"}, {"expires_at", "2099-01-01T00:00:00Z"},
                            {"tool", json::Object{{"id", "read"}}}, {"arguments", json::Object{}}};
    // The call is complete and its expiry lies far ahead, so it gets past the request check and is
    // refused for the missing profile.
    const auto refused = wire.call("device.tools.execute", call);
    EXPECT_EQ(refused.code() + ": " + refused.message(), "RUNTIME_ERROR: device_not_enabled");
    const auto configured = wire.call("device.tools.configure", configure_params(folder()));
    EXPECT_TRUE(configured.ok()) << result_text(configured);
    wire.program().close_input();
    wire.program().wait_exit(60s);
    // Exactly one line: the execute and configure calls that followed the start must not repeat
    // the warning.
    EXPECT_EQ(not_loaded_lines(data(), c.code), 1) << profile_log(data());
    // Shows that the configure overwrote the unusable row; in the first case it held actor "Z".
    EXPECT_EQ(one_value(data(), "SELECT json_extract(value,'$.actor') FROM metadata WHERE key='device_tools_profile'"),
              "A");
    // Each case starts from its own log.
    fs::remove_all(data() / "logs");
  }
}

// A crash while configures commit leaves the counter and the profile of one configuration, never a
// profile without its revision.
TEST_F(DeviceProfileE2E, AKillDuringConfigureLeavesARevisionWithItsProfile) {
  // The last revision the program confirmed, and so the lowest one that may be found after the
  // kill.
  std::int64_t answered = 0;
  {
    ProjectWire wire(data(), account("A"));
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    for (int i = 0; i < 3; ++i) {
      const auto done = wire.call("device.tools.configure", configure_params(folder()));
      ASSERT_TRUE(done.ok()) << result_text(done);
      answered = done.result().at("grant_revision").to_number<std::int64_t>();
    }
    // Several more in flight, then the process dies wherever it is.
    for (int i = 0; i < 4; ++i) {
      // Sent without waiting for replies, so the kill may fall before, between or after their
      // commits. The checks below allow for each of these.
      wire.program().send(request("k" + std::to_string(i), "device.tools.configure", configure_params(folder())));
    }
    ::kill(wire.program().pid(), SIGKILL);
    wire.program().wait_exit(30s);
  }
  // Reads the counter and the revision inside the stored grant as one row, such as "5|5", so both
  // come from the same state of the database.
  const auto stored = one_value(data(),
                                "SELECT (SELECT value FROM metadata WHERE key='device_tools_revision'),"
                                "(SELECT json_extract(value,'$.grant.revision') FROM metadata "
                                "WHERE key='device_tools_profile')");
  const auto bar = stored.find('|');
  ASSERT_NE(bar, std::string::npos) << stored;
  const auto revision = std::stoll(stored.substr(0, bar));
  // With three configures answered and four in flight, the counter may stand anywhere from 3 to 7.
  // Less would mean that a confirmed configure was lost.
  EXPECT_GE(revision, answered);
  EXPECT_LE(revision, answered + 4);
  // The two values are written in separate rows, so a difference here would show that a configure
  // was stored by halves.
  EXPECT_EQ(stored.substr(bar + 1), std::to_string(revision));
  // The killed program's data must also load: the profile is lent again under the revision just
  // read.
  ProjectWire wire(data(), account("A"));
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})),
            R"({"owner":null,"enabled":true,"grant_revision":)" + std::to_string(revision) + "}");
}

TEST_F(DeviceProfileE2E, RevokeWithdrawsTheProfile) {
  ProjectWire wire(data(), account("A"));
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  // Revoking before anything was configured succeeds too, so the remote side can repeat the
  // request freely.
  EXPECT_EQ(result_text(wire.call("device.revoke", json::Object{})), R"({"revoked":true})");
  ASSERT_TRUE(wire.call("device.tools.configure", configure_params(folder())).ok());
  EXPECT_EQ(result_text(wire.call("device.revoke", json::Object{})), R"({"revoked":true})");
  EXPECT_EQ(result_text(wire.call("device.tools.status", json::Object{})),
            R"({"owner":null,"enabled":false,"grant_revision":1})");
  // This method name gives the same answer as device.revoke, here with the profile already
  // withdrawn.
  EXPECT_EQ(result_text(wire.call("device.tools.revoke", json::Object{})), R"({"revoked":true})");
  wire.program().close_input();
  wire.program().wait_exit(60s);
  EXPECT_EQ(one_value(data(), "SELECT count(*) FROM metadata WHERE key='device_tools_profile'"), "0");
}

}  // namespace
}  // namespace kovra::e2e::device_profile_e2e
