// A Studio core's outside requests through the runtime over stdio: the native page core sends
// `kovra/connections/fetch` from its read and write actions, the runtime checks them, takes the
// key from the test's vault (its `secret_request` lines), injects it as declared and sends over
// HTTPS to a loopback service of ours under a test CA; the core sees the answer with the key
// hidden. The key never shows in the runtime's log, an error text, an event or its data folder.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/mcp_runtime.hpp"
#include "e2e/studio_core_wire.hpp"
#include "support/github_peer.hpp"

namespace kovra::e2e::connections {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using testing::HttpsPeer;
using testing::HttpsRequest;
using testing::HttpsRoute;

constexpr std::string_view kEntry = "core/linux-x86_64/core";
constexpr std::string_view kService = "api.service.example";
constexpr std::string_view kOther = "other.service.example";
constexpr std::chrono::milliseconds kVaultWait{3000};

// Echoed by the service in four forms; each differs from the others.
const std::string kKey = R"(Kk y&"/~=s3cret)";
const std::string kForm = "Kk+y%26%22%2F%7E%3Ds3cret";
const std::string kJsonEscaped = R"(Kk y&\"/~=s3cret)";
const std::string kPercentLower = "Kk%20y%26%22%2f~%3ds3cret";
const std::string kHidden = "[hidden by Kovra]";

const std::string kConnections =
    R"("connections":[)"
    R"({"kind":"api_key","key":"svc","title":{"en":"Service","vi":"Dịch vụ"},"hosts":["api.service.example"],)"
    R"("inject":{"header":{"name":"X-Api-Key","prefix":"Key "}}},)"
    R"({"kind":"api_key","key":"qry","title":{"en":"Query"},"hosts":["api.service.example"],)"
    R"("inject":{"query":{"name":"api_key"}}}])";

fs::path pack_connected(const fs::path& scratch) {
  const std::string manifest =
      R"({"contract":1,"id":"com.example.connected","name":{"en":"Connected"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"locales":["vi","en"],)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],)" +
      kConnections + "}";
  auto files = ts::minimal_studio(manifest);
  files.emplace("migrations/main/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  files.emplace(std::string(kEntry), ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  const fs::path folder = scratch / "connected";
  ts::write_folder(folder, files);
  const fs::path file = scratch / "connected.qxstudio";
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

std::string header_of(const HttpsRequest& request, std::string_view name) {
  for (const auto& [field, value] : request.headers) {
    if (field.size() == name.size() && std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether any file under `folder` holds `needle`.
bool folder_holds(const fs::path& folder, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file(ec) && file_text(it->path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

class StudioConnectionsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = new HttpsPeer({std::string(kService), std::string(kOther)});
    // The service echoes what it got and the key in the forms services write it in.
    peer->handle("/echo", [](const HttpsRequest& request) {
      HttpsRoute route;
      route.headers = {{"Set-Cookie", "session=1"}, {"X-Echo", kKey}, {"X-Twice", "1"}, {"X-Twice", "2"},
                       {"Content-Type", "text/plain"}};
      route.body = "header=" + header_of(request, "X-Api-Key") + "\nraw=" + kKey + "\nform=" + kForm +
                   "\njson=" + kJsonEscaped + "\npercent=" + kPercentLower + "\ntarget=" + request.path +
                   "\nmethod=" + request.method;
      return route;
    }, std::string(kService));
    peer->route("/moved", HttpsRoute::moved("https://api.service.example/elsewhere"), std::string(kService));
    HttpsRoute limit;
    limit.body = std::string(8388608, 'a');
    peer->route("/limit", limit, std::string(kService));
    limit.body.push_back('a');
    peer->route("/over", limit, std::string(kService));
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer->ready());
    // The vault's wait for the app (10 s) shortened, for the case where it never answers.
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "KOVRA_MCP_TEST_LIMITS=vault_ms=" + std::to_string(kVaultWait.count())};
    for (auto& entry : peer->environment()) env.push_back(std::move(entry));
    wire = std::make_unique<StudioCoreWire>(data.path(), std::move(env));
    ASSERT_TRUE(wire->initialised());
    wire->on_other = [this](const json::Object& line) {
      const auto* secret = line.if_contains("secret_request");
      if (secret == nullptr) return;
      vault_lines.push_back(secret->as_object());
      if (!answer_vault) return;
      wire->send("mcp.secret.resolve", vault_answer(vault, secret->as_object()));
    };
    const auto installed =
        wire->call("studio.package.install", json::Object{{"path", pack_connected(scratch.path()).string()}});
    ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
    id = std::string(result_of(installed).at("studio").at("id").as_string());
    ASSERT_TRUE(result_of(wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}})).at("trusted") ==
                json::Value(true));
  }

  json::Value set_key(const std::string& key, const std::string& secret) {
    return wire->call("studio.connection.set", json::Object{{"id", id}, {"key", key}, {"secret", secret}});
  }

  // What the core got back for its request from `action`: {"result": FetchResponse} or
  // {"error": {code, message}}.
  json::Value fetch(json::Object request, std::string action = "fetch.read",
                    std::optional<std::int64_t> body_bytes = {}) {
    json::Object arguments{{"request", std::move(request)}};
    if (body_bytes) arguments["body_bytes"] = *body_bytes;
    const auto reply = wire->call("studio.core.invoke",
                                  json::Object{{"id", id}, {"action", action}, {"arguments", std::move(arguments)}});
    EXPECT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
    if (!reply.as_object().contains("result")) return nullptr;
    return result_of(reply).at("data").at("structuredContent");
  }

  std::string error_message(const json::Value& answer) {
    const auto* object = answer.if_object();
    const auto* error = object != nullptr ? object->if_contains("error") : nullptr;
    if (error == nullptr || !error->is_object()) return "(no error) " + json::to_string(answer);
    return std::string(error->at("message").as_string());
  }

  json::Value summaries() {
    return result_of(wire->call("studio.settings.get", json::Object{{"id", id}})).at("connections");
  }

  static HttpsPeer* peer;
  TempDir data;
  TempDir scratch;
  TempDir home;
  std::unique_ptr<StudioCoreWire> wire;
  std::string id;
  std::map<std::string, json::Value> vault;
  std::vector<json::Object> vault_lines;
  bool answer_vault = true;
};

HttpsPeer* StudioConnectionsE2E::peer = nullptr;

TEST_F(StudioConnectionsE2E, AKeyIsSetInjectedHiddenAndCleared) {
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.environment.set",
                                                 json::Object{{"locale", "en"}, {"theme", "light"}}))),
            R"({"saved":true})");
  wire->forget_events();
  const auto set = set_key("svc", kKey);
  ASSERT_TRUE(set.as_object().contains("result")) << json::to_string(set);
  EXPECT_EQ(json::to_string(result_of(set)), R"({"configured":true})");
  ASSERT_EQ(vault_lines.size(), 1u);
  EXPECT_EQ(vault_lines[0].at("op"), json::Value("studio.save"));
  EXPECT_EQ(vault_lines[0].at("connection_id"), json::Value(id + "/svc"));
  EXPECT_EQ(vault_lines[0].at("value").at("secret"), json::Value(kKey));
  const auto changed = wire->await_event("studio.changed", 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_string(changed->at("data")), R"({"id":")" + id + R"(","connections":true})");
  EXPECT_EQ(summaries().at(0).at("configured"), json::Value(true));
  EXPECT_TRUE(summaries().at(0).at("configured_at").is_string());
  ASSERT_TRUE(set_key("qry", "Q1 2").as_object().contains("result"));

  // The header with its prefix; the core's answer with every echoed form of the key hidden,
  // set-cookie dropped, the last of a repeated header kept.
  peer->clear_log();
  const auto echoed = fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example/echo?a=b c"}});
  ASSERT_TRUE(echoed.as_object().contains("result")) << json::to_string(echoed);
  const auto& response = echoed.at("result");
  EXPECT_EQ(response.at("status"), json::Value(200));
  const auto& headers = response.at("headers").as_object();
  EXPECT_FALSE(headers.contains("set-cookie"));
  EXPECT_EQ(headers.at("x-echo"), json::Value(kHidden));
  EXPECT_EQ(headers.at("x-twice"), json::Value("2"));
  EXPECT_EQ(std::string(response.at("body").as_string()),
            "header=Key " + kHidden + "\nraw=" + kHidden + "\nform=" + kHidden + "\njson=" + kHidden +
                "\npercent=" + kHidden + "\ntarget=/echo?a=b%20c\nmethod=GET");
  auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "X-Api-Key"), "Key " + kKey);
  EXPECT_EQ(header_of(requests[0], "User-Agent").rfind("Kovra-Studio/", 0), 0u);

  // The query parameter, appended form-encoded.
  const auto queried = fetch(json::Object{{"connection", "qry"}, {"url", "https://api.service.example/echo?x=1"}});
  ASSERT_TRUE(queried.as_object().contains("result")) << json::to_string(queried);
  EXPECT_EQ(peer->requests().back().path, "/echo?x=1&api_key=Q1+2");

  // A redirect is handed back, not followed; exactly the limit passes, one byte more does not.
  peer->clear_log();
  const auto moved = fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example/moved"}});
  EXPECT_EQ(moved.at("result").at("status"), json::Value(302)) << json::to_string(moved);
  EXPECT_EQ(moved.at("result").at("headers").at("location"), json::Value("https://api.service.example/elsewhere"));
  EXPECT_EQ(peer->requests().size(), 1u);
  const auto limit = fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example/limit"}});
  // The core reports a body that large by its size.
  EXPECT_EQ(limit.at("result").at("body_bytes"), json::Value(8388608)) << json::to_string(limit).substr(0, 300);
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example/over"}})),
            "studio_connection_response_too_large: The response is larger than 8 MB.");

  // Only a running write action may change anything.
  const json::Object post{{"connection", "svc"}, {"url", "https://api.service.example/echo"}, {"method", "POST"},
                          {"body", "{}"}};
  EXPECT_EQ(error_message(fetch(post)),
            "studio_connection_read_only_action: A read action cannot change anything at Service. Declare the action "
            "with effect: 'write' to send such a request.");
  const auto written = fetch(post, "fetch.write");
  ASSERT_TRUE(written.as_object().contains("result")) << json::to_string(written);
  EXPECT_NE(std::string(written.at("result").at("body").as_string()).find("method=POST"), std::string::npos);
  // The largest body a request may carry reaches the service, though the core's line is longer
  // than the 4 MiB an HTTP server's message may be.
  peer->clear_log();
  const auto large = fetch(post, "fetch.write", 4194304);
  ASSERT_TRUE(large.as_object().contains("result")) << json::to_string(large).substr(0, 300);
  ASSERT_EQ(peer->requests().size(), 1u);
  EXPECT_EQ(peer->requests()[0].body.size(), 4194304u);

  // Refusals leave nothing sent.
  peer->clear_log();
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "http://api.service.example/echo"}})),
            "studio_connection_https_only: Connections send over HTTPS only.");
  const std::string host_refused =
      "studio_connection_host_refused: The Service connection only sends to the hosts the Studio declares.";
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "https://other.service.example/echo"}})),
            host_refused);
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example:8443/echo"}})),
            host_refused);
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "https://127.0.0.1/echo"}})), host_refused);
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "billing"}, {"url", "https://api.service.example/"}})),
            "studio_connection_unknown: The Studio does not declare this connection.");
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}})),
            "studio_connection_request_invalid: The request to  was refused.");
  EXPECT_TRUE(peer->requests().empty());

  // Clearing removes the vault record and the row; the next request has no key.
  vault_lines.clear();
  wire->forget_events();
  const auto cleared = wire->call("studio.connection.clear", json::Object{{"id", id}, {"key", "svc"}});
  EXPECT_EQ(json::to_string(result_of(cleared)), R"({"configured":false})");
  ASSERT_EQ(vault_lines.size(), 1u);
  EXPECT_EQ(vault_lines[0].at("op"), json::Value("studio.clear"));
  EXPECT_FALSE(vault.count(id + "/svc"));
  EXPECT_TRUE(wire->await_event("studio.changed", 5s));
  EXPECT_EQ(summaries().at(0).at("configured"), json::Value(false));
  EXPECT_EQ(error_message(fetch(json::Object{{"connection", "svc"}, {"url", "https://api.service.example/echo"}})),
            "studio_connection_not_configured: No key is set for the Service connection. Enter it in the Studio's "
            "settings.");

  // Refusals of the key itself and of the connection's kind.
  EXPECT_TRUE(is_error(set_key("svc", "   "), "studio_connection_secret_invalid"));
  EXPECT_TRUE(is_error(set_key("nope", "k"), "studio_connection_unknown"));

  // The key went nowhere but the vault line and the service.
  for (const auto& event : wire->events()) EXPECT_EQ(json::to_string(event).find(kKey), std::string::npos);
  EXPECT_FALSE(wire->events().empty());
  wire->program().close_input();
  wire->program().wait_exit(60s);
  const std::string log = wire->program().stderr_text();
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_FALSE(folder_holds(data.path(), kKey));
  EXPECT_FALSE(folder_holds(data.path(), kForm));
}

TEST_F(StudioConnectionsE2E, AVaultThatNeverAnswersStoresNothing) {
  answer_vault = false;
  wire->forget_events();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_error(set_key("svc", kKey), "mcp_vault_timeout"));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The vault never answers: only the wait's limit, shortened here, ends it.
  EXPECT_TRUE(ended_by_limit(waited, kVaultWait, 100ms));
  answer_vault = true;
  EXPECT_EQ(summaries().at(0).at("configured"), json::Value(false));
  EXPECT_EQ(wire->events_like("studio.changed", R"({"id":")" + id + R"(","connections":true})"), 0u);
}

}  // namespace
}  // namespace kovra::e2e::connections
