// Admission and replay of delegated device calls against the real program: a request the checks
// refuse answers its code and leaves no journal row, reconciliation of a call never admitted is
// null, and a call that ran answers the same again without running or publishing anything.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <thread>

#include "e2e/project_wire.hpp"
#include "kovra/base/canonical_json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLentHost = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
constexpr std::string_view kLendingAccount = "account-1";

// The start of the program for the lending account.
json::Object lending_start() {
  return json::Object{{"workspace_id", "workspace:2c5f39ba-2fa1-4d3b-a3f5-ef19b5a7633b"},
                      {"account_scope", kLendingAccount}};
}

// An RFC 3339 UTC time `offset` from now.
std::string deadline_in(std::chrono::seconds offset) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The remote side's legacy text: every object's members sorted by their names' bytes, compact.
void write_sorted_members(json::Writer& out, const json::Value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<std::pair<std::string, const json::Value*>> members;
    for (const auto& member : *object) members.emplace_back(std::string(member.key()), &member.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.raw('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out.raw(',');
      out.key(members[i].first);
      write_sorted_members(out, *members[i].second);
    }
    out.raw('}');
  } else if (const auto* array = value.if_array()) {
    out.raw('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out.raw(',');
      write_sorted_members(out, (*array)[i]);
    }
    out.raw(']');
  } else {
    out.value(value);
  }
}

// The fingerprint the remote side sends for `params` under `scheme` (none: legacy).
std::string remote_fingerprint(const json::Object& params, std::uint64_t revision, std::string_view scheme = {}) {
  json::Object payload{{"version", 1}, {"cloud_run_id", params.at("cloud_run_id")}, {"tool", params.at("tool")},
                       {"arguments", params.at("arguments")}, {"host_id", kLentHost}, {"grant_revision", revision}};
  std::string text;
  if (scheme == "jcs-sha256-v1") {
    payload.emplace("fingerprint_scheme", scheme);
    EXPECT_TRUE(json::write_canonical(text, payload));
  } else {
    json::Writer out(text);
    write_sorted_members(out, payload);
  }
  return sha256_hex(text);
}

struct DeviceAdmission : ::testing::Test {
  DeviceAdmission() {
    fs::create_directories(folder);
    std::ofstream(folder / "note.txt") << "hello device\n";
  }

  json::Object grant() const {
    return json::Object{{"version", 3},        {"revision", 1},        {"mode", "scoped"},
                        {"origins", json::Array{}}, {"desktop", false}, {"mcp_tools", json::Array{}},
                        {"workspace", folder.string()}, {"shell", "sandbox"}, {"network", false}};
  }

  // Configures and binds the device; answers the `read` definition configure lent.
  json::Value lend(ProjectWire& wire) {
    auto configured =
        wire.call("device.tools.configure", json::Object{{"host_id", kLentHost}, {"permissions", grant()}});
    EXPECT_TRUE(configured.ok()) << json::to_string(configured.reply);
    if (!configured.ok()) return nullptr;
    revision = configured.result().at("grant_revision").to_number<std::uint64_t>();
    EXPECT_TRUE(wire.call("device.tools.bind", json::Object{{"generation", 5}}).ok());
    for (const auto& tool : configured.result().at("tools").as_array()) {
      if (tool.at("id") == json::Value("read")) return tool;
    }
    ADD_FAILURE() << "configure lent no read tool: " << json::to_string(configured.result());
    return nullptr;
  }

  // An execute of `read` for `id` that the device admits.
  json::Object execute_params(std::string_view id, const json::Value& tool, std::string_view path = "note.txt") {
    json::Object params{{"id", id},
                        {"host_id", kLentHost},
                        {"generation", 5},
                        {"grant_revision", revision},
                        {"cloud_run_id", "cr1"},
                        {"expires_at", deadline_in(std::chrono::seconds(60))},
                        {"tool", tool},
                        {"arguments", json::Object{{"path", path}}}};
    params["fingerprint"] = remote_fingerprint(params, revision);
    return params;
  }

  json::Object scope_of(const json::Object& params) {
    return json::Object{{"id", params.at("id")}, {"host_id", kLentHost}, {"generation", params.at("generation")},
                        {"grant_revision", params.at("grant_revision")}, {"fingerprint", params.at("fingerprint")}};
  }

  // The lines up to the first event of `kind` for the invocation, none when the program ended first.
  std::optional<json::Value> event_for(ProjectWire& wire, std::string_view kind, std::string_view phase) {
    while (auto line = wire.program().read_json(60s)) {
      const auto* event = line->as_object().if_contains("event");
      if (event == nullptr || event->at("kind") != json::Value(kind)) continue;
      const auto* seen = event->at("data").as_object().if_contains("phase");
      if (seen != nullptr && *seen == json::Value(phase)) return *event;
    }
    return std::nullopt;
  }

  std::string rows_of(std::string_view id) {
    auto rows = stored_rows(data, "SELECT state FROM device_invocations WHERE id='" + std::string(id) + "'");
    return rows.empty() ? "none" : rows.front();
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path folder = dir.path() / "work";
  std::uint64_t revision = 0;
};

TEST_F(DeviceAdmission, RefusalsAnswerTheirCodeAndLeaveNoRow) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void(json::Object&)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"expired", "1d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f",
       [&](json::Object& p) {
         p["expires_at"] = deadline_in(std::chrono::seconds(-1));
         p["fingerprint"] = remote_fingerprint(p, revision);
       },
       "device_invocation_expired"},
      {"scheme", "2d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f",
       [](json::Object& p) { p["fingerprint_scheme"] = "x"; }, "device_fingerprint_scheme_unsupported"},
      {"generation", "3d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f", [](json::Object& p) { p["generation"] = 6; },
       "device_scope_changed"},
      {"content", "4d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f",
       [](json::Object& p) { p["arguments"] = json::Object{{"path", "other.txt"}}; }, "device_invocation_conflict"},
      {"jcs under the legacy text", "5d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f",
       [](json::Object& p) { p["fingerprint_scheme"] = "jcs-sha256-v1"; }, "device_invocation_conflict"},
  };
  {
    ProjectWire wire(data, lending_start());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    const auto tool = lend(wire);
    ASSERT_FALSE(tool.is_null());
    for (const auto& c : cases) {
      auto params = execute_params(c.id, tool);
      c.spoil(params);
      auto answer = wire.call("device.tools.execute", params);
      EXPECT_EQ(answer.code(), "RUNTIME_ERROR") << c.name << ": " << json::to_string(answer.reply);
      EXPECT_EQ(answer.message(), c.expected) << c.name;
      EXPECT_TRUE(answer.events.empty()) << c.name;
      // Nothing is recorded, so nothing reconciles.
      auto scope = scope_of(params);
      scope["generation"] = 5;
      auto reconciled = wire.call("device.tools.reconcile", scope);
      EXPECT_TRUE(reconciled.ok()) << c.name << ": " << json::to_string(reconciled.reply);
      if (reconciled.ok()) {
        EXPECT_TRUE(reconciled.result().is_null()) << c.name;
      }
    }
    // The JCS scheme is admitted once the fingerprint is of the JCS text: the checks pass.
    auto jcs = execute_params("6d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f", tool);
    jcs["fingerprint_scheme"] = "jcs-sha256-v1";
    jcs["fingerprint"] = remote_fingerprint(jcs, revision, "jcs-sha256-v1");
    EXPECT_NE(wire.call("device.tools.execute", jcs).message(), "device_invocation_conflict");
  }
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.id), "none") << c.name;
}

// A call that ran answers the same to every repeat without running again or publishing anything,
// and reconciles to that answer; its id under other content is refused.
TEST_F(DeviceAdmission, ARepeatIsAnsweredFromTheJournal) {
  constexpr std::string_view kCall = "7d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f";
  json::Object params;
  {
    ProjectWire wire(data, lending_start());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    const auto tool = lend(wire);
    ASSERT_FALSE(tool.is_null());
    params = execute_params(kCall, tool, (folder / "note.txt").string());
    const auto first = wire.call("device.tools.execute", params);
    ASSERT_TRUE(first.ok()) << json::to_string(first.reply);
    EXPECT_NE(json::to_string(first.result()).find("hello device"), std::string::npos)
        << json::to_string(first.result());
    EXPECT_FALSE(first.events.empty());

    const auto again = wire.call("device.tools.execute", params);
    ASSERT_TRUE(again.ok()) << json::to_string(again.reply);
    EXPECT_EQ(json::to_string(again.result()), json::to_string(first.result()));
    EXPECT_TRUE(again.events.empty()) << json::to_string(again.events.front());

    const auto reconciled = wire.call("device.tools.reconcile", scope_of(params));
    ASSERT_TRUE(reconciled.ok()) << json::to_string(reconciled.reply);
    EXPECT_EQ(json::to_string(reconciled.result()), json::to_string(first.result()));
    auto unknown = scope_of(params);
    unknown["id"] = "8d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f";
    EXPECT_EQ(json::to_string(wire.call("device.tools.reconcile", unknown).result()), "null");

    // Other arguments with the fingerprint that matches them: the id is taken.
    auto other = params;
    other["arguments"] = json::Object{{"path", (folder / "other.txt").string()}};
    other["fingerprint"] = remote_fingerprint(other, revision);
    const auto refused = wire.call("device.tools.execute", other);
    EXPECT_EQ(refused.message(), "device_invocation_conflict") << json::to_string(refused.reply);
    EXPECT_TRUE(refused.events.empty());
  }
  EXPECT_EQ(stored_rows(data, "SELECT state,owner FROM device_invocations WHERE id='" + std::string(kCall) + "'"),
            std::vector<std::string>{"finished|cr1"});
}

// A process killed while its delegated command runs leaves the call's answer uncertain for good:
// the next start settles it, reconcile and every repeat answer that, and the command never
// finishes its work.
TEST_F(DeviceAdmission, ACallCutShortByACrashStaysUncertain) {
  constexpr std::string_view kCall = "9d3c9f8e-0a4b-4c5d-9e6f-7a8b9c0d1e2f";
  json::Object params;
  {
    ProjectWire wire(data, lending_start());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    json::Value exec;
    auto configured =
        wire.call("device.tools.configure", json::Object{{"host_id", kLentHost}, {"permissions", grant()}});
    ASSERT_TRUE(configured.ok()) << json::to_string(configured.reply);
    revision = configured.result().at("grant_revision").to_number<std::uint64_t>();
    for (const auto& tool : configured.result().at("tools").as_array()) {
      if (tool.at("id") == json::Value("exec")) exec = tool;
    }
    ASSERT_FALSE(exec.is_null()) << json::to_string(configured.result());
    ASSERT_TRUE(wire.call("device.tools.bind", json::Object{{"generation", 5}}).ok());
    params = execute_params(kCall, exec);
    params["arguments"] = json::Object{{"command", "touch started; sleep 2; touch done"}};
    params["fingerprint"] = remote_fingerprint(params, revision);
    wire.program().send(request("run", "device.tools.execute", params));
    ASSERT_TRUE(event_for(wire, "device.tool.progress", "executing")) << wire.program().stderr_text();
    // The command is under way in the sandbox when the process dies.
    for (int i = 0; i < 200 && !fs::exists(folder / "started"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(folder / "started"));
    ::kill(wire.program().pid(), SIGKILL);
    wire.program().wait_exit(30s);
  }
  EXPECT_EQ(rows_of(kCall), "dispatching");
  ProjectWire wire(data, lending_start());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  ASSERT_TRUE(wire.call("device.tools.bind", json::Object{{"generation", 5}}).ok());
  const auto reconciled = wire.call("device.tools.reconcile", scope_of(params));
  ASSERT_TRUE(reconciled.ok()) << json::to_string(reconciled.reply);
  EXPECT_EQ(reconciled.result().at("outcome"), json::Value("uncertain")) << json::to_string(reconciled.result());
  EXPECT_EQ(reconciled.result().at("data").at("code"), json::Value("device_outcome_requires_reconciliation"));
  const auto again = wire.call("device.tools.execute", params);
  ASSERT_TRUE(again.ok()) << json::to_string(again.reply);
  EXPECT_EQ(json::to_string(again.result()), json::to_string(reconciled.result()));
  EXPECT_TRUE(again.events.empty());
  // Past the time the command needed, its work is still not done.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(folder / "done"));
}

}  // namespace
}  // namespace kovra::e2e
