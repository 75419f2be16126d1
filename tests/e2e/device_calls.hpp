#pragma once
// Lending this device's tools to the account over stdio, as the remote party would use them: a
// runtime bound to one account, `device.tools.configure` and `bind`, and the params of an execute
// of a lent tool with its legacy fingerprint. Shared by the device scenarios of every e2e program
// (the plain one, the desktop one under X and the browser worker's).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_session.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::e2e::device_calls {

inline constexpr std::string_view kWorkspace = "workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline constexpr std::string_view kAccount = "account-a";
inline constexpr std::string_view kHost = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
inline constexpr std::uint64_t kGeneration = 5;

// The `runtime.init` members that bind the runtime to the account.
inline json::Object account_init() {
  return json::Object{{"workspace_id", kWorkspace}, {"account_scope", kAccount}};
}

// Invocation ids: lower-case v4 UUIDs, one per call of a scenario.
inline std::string invocation_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "5a1d0c7e-3b2f-4c1a-9e8d-%012d", n);
  return text;
}

// Compact JSON with every object's members sorted by name: the legacy fingerprint's text.
inline json::Value sorted(const json::Value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<std::string> names;
    for (const auto& member : *object) names.emplace_back(member.key());
    std::sort(names.begin(), names.end());
    json::Object out;
    for (const auto& name : names) out.emplace(name, sorted(object->at(name)));
    return out;
  }
  if (const auto* array = value.if_array()) {
    json::Array out;
    for (const auto& item : *array) out.push_back(sorted(item));
    return out;
  }
  return value;
}

inline std::string legacy_fingerprint(const std::string& cloud_run, const json::Value& tool,
                                      const json::Value& arguments, std::uint64_t revision) {
  json::Object payload{{"version", 1},           {"cloud_run_id", cloud_run}, {"tool", tool},
                       {"arguments", arguments}, {"host_id", kHost},          {"grant_revision", revision}};
  return kovra::sha256_hex(json::to_string(sorted(payload)));
}

// UTC, milliseconds and "Z".
inline std::string rfc3339_in(std::chrono::milliseconds from_now) {
  const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() + from_now);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  const auto millis = at.time_since_epoch().count() % 1000;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

// The definition a cloud run holds for the desktop observation, for a device that never lent it.
inline json::Value desktop_observe_definition() {
  return json::Object{{"id", "desktop_observe"}, {"version", 1},          {"description", "Observe the desktop"},
                      {"schema", json::Object{{"type", "object"}}},       {"effect", "read"},
                      {"resources", json::Array{}}, {"timeout_ms", 30000}, {"independent_read", false}};
}

inline std::string answer_text(const std::optional<json::Value>& reply) {
  if (!reply) return "<no reply>";
  const auto& object = reply->as_object();
  if (const auto* result = object.if_contains("result")) return json::to_string(*result);
  if (const auto* error = object.if_contains("error")) return "error " + json::to_string(*error);
  return json::to_string(*reply);
}

// One lent profile on a running session: the tools configure described, by id.
struct Lent {
  std::uint64_t revision = 0;
  std::map<std::string, json::Value> tools;

  // The params of an execute of `tool` for `cloud_run`, with the legacy fingerprint.
  json::Object execute(const std::string& id, const std::string& cloud_run, const std::string& tool,
                       json::Value arguments) const {
    const json::Value definition = tools.at(tool);
    return json::Object{{"id", id},
                        {"host_id", kHost},
                        {"generation", kGeneration},
                        {"grant_revision", revision},
                        {"fingerprint", legacy_fingerprint(cloud_run, definition, arguments, revision)},
                        {"cloud_run_id", cloud_run},
                        {"expires_at", rfc3339_in(std::chrono::minutes(2))},
                        {"tool", definition},
                        {"arguments", arguments}};
  }
};

// Switches the capabilities, configures `grant` and binds the generation; none when a step failed
// (the failure is added to the test).
inline std::optional<Lent> lend(RunSession& session, bool browser, bool computer, json::Object grant) {
  const auto saved = session.call("capabilities.save",
                                  json::Object{{"browser", browser}, {"computer", computer}, {"web_search", true}});
  if (!saved || !saved->as_object().contains("result")) {
    ADD_FAILURE() << "capabilities.save: " << answer_text(saved);
    return std::nullopt;
  }
  const auto configured =
      session.call("device.tools.configure", json::Object{{"host_id", kHost}, {"permissions", grant}});
  if (!configured || !configured->as_object().contains("result")) {
    ADD_FAILURE() << "device.tools.configure: " << answer_text(configured);
    return std::nullopt;
  }
  Lent lent;
  lent.revision = configured->at("result").at("grant_revision").to_number<std::uint64_t>();
  for (const auto& tool : configured->at("result").at("tools").as_array()) {
    lent.tools[std::string(tool.at("id").as_string())] = tool;
  }
  const auto bound = session.call("device.tools.bind", json::Object{{"generation", kGeneration}});
  if (answer_text(bound) != R"({"bound":true})") {
    ADD_FAILURE() << "device.tools.bind: " << answer_text(bound);
    return std::nullopt;
  }
  return lent;
}

// The data of the `device.tool.progress` events of `invocation` seen so far, in order.
inline std::vector<json::Value> progress_of(const RunSession& session, const std::string& invocation) {
  std::vector<json::Value> out;
  for (const auto& event : session.events_seen()) {
    if (event.at("kind") != json::Value("device.tool.progress")) continue;
    const auto& data = event.at("data");
    if (data.at("invocation_id") == json::Value(invocation)) out.push_back(data);
  }
  return out;
}

}  // namespace kovra::e2e::device_calls
