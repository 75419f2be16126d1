// Signing in to a Studio's OAuth 2.0 connection over stdio against the real program: the
// authorization address with PKCE, the loopback redirect on 127.0.0.1:47863 played by the test as
// the browser, the code exchanged at a loopback HTTPS token endpoint of ours, and the token record
// reaching the app's vault (and nowhere else). The redirect port is fixed, so CTest runs this suite
// on its own, under one resource lock (tests/e2e/CMakeLists.txt).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/mcp_runtime.hpp"
#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/studio_core_wire.hpp"
#include "e2e/studio_rows.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/base/sha256.hpp"
#include "support/github_peer.hpp"
#include "support/oauth_peer.hpp"

namespace kovra::e2e::studio_signin {
namespace {

using testing::GithubPeer;
using testing::GithubRoute;
using testing::http_exchange;
using testing::http_get;

// Fixes the install's id, so the tests know the vault name in advance: this id, a slash and the
// connection key, as Fixture::vault_name builds it.
constexpr std::string_view kInstall = "5d1e7c2a-9b4f-4a63-8e21-3c7f0a9d6b18";
// Has to agree with the port spelled out in the redirect_uri the first test expects and with the
// %3A47863 in the token request body it checks; changing it here alone breaks both.
constexpr int kRedirectPort = 47863;
// The path of the manifest's token_url without its host. Routes are registered under this path
// together with "github.com", so the manifest and this constant change together.
constexpr std::string_view kTokenPath = "/login/oauth/access_token";

// A public OAuth app whose sign-in and token endpoints are names the HTTPS test server answers for.
constexpr std::string_view kManifest =
    R"({"contract":1,"id":"com.example.mail","name":{"en":"Mail"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("connections":[{"kind":"oauth2","key":"mail","title":{"en":"Mail"},"hosts":["api.github.com"],)"
    R"("client":"public","client_id":"kovra-test-app",)"
    R"("authorization_url":"https://github.com/login/oauth/authorize?audience=mail",)"
    R"("token_url":"https://github.com/login/oauth/access_token","scopes":["read","write"],)"
    R"("authorization_params":{"prompt":"consent","access_type":"offline"}}]})";

// The runtime on a data folder that already holds the install, with an in-test vault answering its
// `secret_request` lines and the test peers' mapping in its environment.
class OauthRuntime {
 public:
  // Sends runtime.init and takes the first line without a "startup" member as the reply. The
  // startup lines before it are dropped and do not reach `events`. A timeout ends the loop with an
  // empty reply, which the expectation below reports.
  OauthRuntime(const std::filesystem::path& data, std::vector<std::string> env) : program_({}, std::move(env)) {
    program_.send(request("init", "runtime.init", init_params(data)));
    std::optional<json::Value> reply;
    while ((reply = program_.read_json(60s)) && reply->as_object().contains("startup")) {
    }
    EXPECT_TRUE(reply && reply->as_object().contains("result"));
  }
  // The input is closed first because its end is what tells the runtime to finish; waiting with
  // the pipe still open could use up the whole 60 seconds.
  ~OauthRuntime() {
    program_.close_input();
    program_.wait_exit(60s);
  }

  // Returns without reading anything, so a test can leave studio.connection.complete outstanding
  // and play the browser meanwhile. The id returned is what reply() later looks for.
  std::string send(std::string_view method, json::Value params) {
    const std::string id = "q" + std::to_string(++counter_);
    program_.send(request(id, method, std::move(params)));
    return id;
  }
  // The reply to request `id`, answering vault lines and keeping events on the way.
  json::Value reply(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    // A reply that arrived while another id was awaited is found here. It is copied and stays in
    // the map, so asking for the same id twice gives the same answer.
    if (auto kept = replies_.find(id); kept != replies_.end()) return kept->second;
    // One deadline covers the whole wait. The time left is worked out again for the next read, so
    // a stream of events or vault lines cannot stretch the timeout.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto line = program_.read_json(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      // A timeout, the end of the output or a line that is not an object ends the wait and falls
      // through to the failure below.
      if (!line || !line->is_object()) break;
      auto& object = line->as_object();
      // Vault requests are answered nowhere but in this loop. While a test is not inside reply(),
      // a save or read the runtime asks for stays unanswered.
      if (const auto* secret = object.if_contains("secret_request")) {
        answer_vault(secret->as_object());
        continue;
      }
      if (const auto* event = object.if_contains("event")) {
        events.push_back(*event);
        continue;
      }
      const auto* line_id = object.if_contains("id");
      if (line_id == nullptr || !line_id->is_string()) continue;
      if (line_id->as_string() == id) return *line;
      // Kept for a later reply() call. The answers to our own "v" requests land here too, since no
      // test waits for them.
      replies_[std::string(line_id->as_string())] = *line;
    }
    // Records a failure without stopping the test and hands back null. message_of reads that null
    // as "no error", so a comparison with an expected error text fails too.
    ADD_FAILURE() << "no reply to " << id;
    return nullptr;
  }
  json::Value call(std::string_view method, json::Value params) { return reply(send(method, std::move(params))); }

  std::string stderr_text() { return program_.stderr_text(); }

  // What the vault holds now, keyed by the connection_id the runtime sends, such as the install id
  // followed by "/mail".
  std::map<std::string, json::Value> vault;
  // The history of vault requests in arrival order, including saves whose effect a later clear has
  // undone. The uninstall test relies on that difference.
  std::vector<json::Value> vault_lines;
  // Events in arrival order, filled while reply() reads. An event still in the pipe when the last
  // reply() returned is not in here yet.
  std::vector<json::Value> events;

 private:
  // Plays the app's side of the vault. The request is logged before it is carried out, its nonce
  // goes back with the answer, and the answer is always ok, so these tests never show the runtime
  // a failing vault.
  void answer_vault(const json::Object& secret) {
    vault_lines.push_back(secret);
    const std::string record(secret.at("connection_id").as_string());
    const std::string op(secret.at("op").as_string());
    json::Object params{{"nonce", secret.at("nonce")}, {"ok", true}};
    if (op == "studio.save") vault[record] = secret.at("value");
    if (op == "studio.clear") vault.erase(record);
    // A record that does not exist is answered with a null value, not with an error.
    if (op == "studio.read") params["value"] = vault.count(record) ? vault[record] : json::Value(nullptr);
    // The "v" prefix keeps these ids apart from the "q" ids of send(), though both draw on the
    // same counter. After q1 and q2, the next vault answer is v3.
    program_.send(request("v" + std::to_string(++counter_), "mcp.secret.resolve", std::move(params)));
  }

  RuntimeProcess program_;
  int counter_ = 0;
  std::map<std::string, json::Value> replies_;
};

// Turns a reply into one comparable string. A result, or the null of a reply that never came,
// becomes "no error", so a test expecting a refusal fails with a readable difference instead of an
// exception.
std::string message_of(const json::Value& reply) {
  if (!reply.is_object() || !reply.as_object().contains("error")) return "no error";
  return std::string(reply.at("error").at("message").as_string());
}

// Keeps the parameters in the order of the address and keeps duplicates, which a map would lose;
// the first test checks that order. An address that does not parse gives an empty list.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return out;
  for (const auto& param : parsed->params()) out.emplace_back(param.key, param.value);
  return out;
}

// The first match wins. A missing name and a present but empty one both give the empty string, so
// callers that need the value check its shape or compare it.
std::string param(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

// A form body has the same key=value&key=value syntax as a query. It is put behind a throwaway
// absolute address so query_of can parse it; that host is never contacted.
std::string form_value(const std::string& body, std::string_view name) {
  return param(query_of("http://form.example/?" + body), name);
}

// The S256 transformation of PKCE: SHA-256 of the verifier in URL-safe base64 without padding. The
// digest is 32 bytes, or 256 bits: 42 full groups of 6 and 4 bits over, which makes 43 characters.
std::string base64url_sha256(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto digest = sha256(text);
  std::string out;
  // `held` counts the low bits of `bits` not yet written. Bytes one, two and three raise it to 8,
  // 10 and 12 and leave 2, 4 and 0, giving 1, 1 and 2 characters. Older bits may shift off the
  // top, as the mask ignores them.
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t byte : digest) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) out.push_back(kAlphabet[(bits >> (held -= 6)) & 0x3F]);
  }
  // After 32 bytes 4 bits remain. They are moved up by 2, filled with zeros on the right, and
  // written as the 43rd character. No "=" follows, as PKCE forbids padding.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

// Reads the whole log at once. If the log cannot be opened, the result is the empty string.
std::string read_log(const std::filesystem::path& data) {
  std::ifstream in(data / "logs" / "runtime.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// HTTP header names do not depend on case, so the comparison ignores it. A missing header gives
// the empty string.
std::string header_of(const testing::GithubRequest& seen, std::string_view name) {
  for (const auto& [key, value] : seen.headers) {
    if (ascii::equals_ignoring_case(key, name)) return value;
  }
  return {};
}

// Accepts lower-case digits only. Used for the state and the code verifier; 64 characters lie
// within the 43 to 128 that PKCE allows for a verifier.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Fixture {
  // A first runtime opens the data folder and goes out of scope before the install is added, so
  // the folder has been set up and that runtime's wire is gone by the time OauthRuntime starts on
  // it.
  Fixture() {
    { ProjectWire first(data.path()); EXPECT_TRUE(first.initialised()); }
    add_studio_install(data.path(), kInstall, "com.example.mail", kManifest);
  }
  // The parameters shared by studio.connection.authorize and studio.connection.complete.
  json::Object ids() const { return json::Object{{"id", std::string(kInstall)}, {"key", "mail"}}; }
  std::string vault_name() const { return std::string(kInstall) + "/mail"; }

  // The tests declare the fixture before the runtime, so the runtime is torn down first, while its
  // data folder and the token endpoint still exist.
  TempDir data;
  GithubPeer peer;
};

// The manifest declares one connection, so index 0 is the mail connection. An error reply gives
// null.
json::Value settings_connection(OauthRuntime& runtime) {
  auto got = runtime.call("studio.settings.get", json::Object{{"id", std::string(kInstall)}});
  if (!got.is_object() || !got.as_object().contains("result")) return nullptr;
  return got.at("result").at("connections").at(0);
}

// One long scenario on a single runtime, where later steps build on earlier ones: the tokens of
// the first sign-in are still stored when the second is refused, and the token endpoint's request
// count carries through. Steps cannot be moved freely.
TEST(StudioOauthE2E, SignInGivesThePkceAddressServesTheRedirectAndStoresTheTokensInTheVault) {
  Fixture fixture;
  ASSERT_TRUE(fixture.peer.ready());
  fixture.peer.route(std::string(kTokenPath),
                     GithubRoute::json(R"({"access_token":"at-first-7f3a","token_type":"Bearer","expires_in":3600,)"
                                       R"("refresh_token":"rt-first-91c2"})"),
                     "github.com");
  OauthRuntime runtime(fixture.data.path(), fixture.peer.environment());

  auto started = runtime.call("studio.connection.authorize", fixture.ids());
  ASSERT_TRUE(started.as_object().contains("result")) << json::to_string(started);
  EXPECT_EQ(started.at("result").at("redirect_uri"), "http://127.0.0.1:47863/kovra/studio/oauth");
  const std::string url(started.at("result").at("authorization_url").as_string());
  // The manifest's address already has a query, so further parameters must be joined with "&" and
  // not a second "?". The extra ones come in name order, access_type before prompt, although the
  // manifest lists prompt first.
  EXPECT_TRUE(
      url.starts_with("https://github.com/login/oauth/authorize?audience=mail&access_type=offline&prompt=consent&"))
      << url;
  const auto query = query_of(url);
  std::vector<std::string> names;
  for (const auto& [name, value] : query) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"audience", "access_type", "prompt", "response_type", "client_id",
                                             "redirect_uri", "state", "code_challenge", "code_challenge_method",
                                             "scope"}));
  EXPECT_EQ(param(query, "redirect_uri"), "http://127.0.0.1:47863/kovra/studio/oauth");
  EXPECT_EQ(param(query, "client_id"), "kovra-test-app");
  EXPECT_EQ(param(query, "scope"), "read write");
  EXPECT_EQ(param(query, "code_challenge_method"), "S256");
  const std::string state = param(query, "state");
  const std::string challenge = param(query, "code_challenge");
  EXPECT_TRUE(is_hex64(state)) << state;
  // 43 characters is the length of an unpadded base64url SHA-256 digest, as traced in
  // base64url_sha256.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // Not the redirect, or not its state: 404, and the listener waits on.
  EXPECT_TRUE(http_get(kRedirectPort, "/favicon.ico").raw.starts_with("HTTP/1.1 404 Not Found\r\n"));
  // Right path and right shape, 64 hex digits, but not the state that was issued. This shows that
  // the value is compared and not just its form.
  EXPECT_EQ(http_get(kRedirectPort, "/kovra/studio/oauth?state=" + std::string(64, '0') + "&code=c").status, 404);
  // A head that grows past 16384 bytes without its end is dropped without an answer.
  const auto big = http_exchange(kRedirectPort, "GET /kovra/studio/oauth?state=" + state +
                                                    "&code=c HTTP/1.1\r\nX-Pad: " + std::string(16400, 'p'));
  EXPECT_EQ(big.raw, "");
  // The oversized request carried the true state and a code, so a count of zero shows that it was
  // not taken for the redirect.
  EXPECT_EQ(fixture.peer.count(kTokenPath), 0u);

  // Completing another connection's sign-in leaves this one pending.
  EXPECT_EQ(message_of(runtime.call("studio.connection.complete",
                                    json::Object{{"id", std::string(kInstall)}, {"key", "other"}})),
            "studio_oauth_not_started");
  // Sent without waiting: the reply cannot come before the browser's redirect, which this same
  // thread has to make next.
  const std::string completing = runtime.send("studio.connection.complete", fixture.ids());
  // The page has to arrive before the tokens are saved, because vault lines are answered inside
  // reply(), which runs after this call returns. The code stands before the state here and after
  // it elsewhere, so their order must not matter.
  const auto page = http_get(kRedirectPort, "/kovra/studio/oauth?code=code-5e1b&state=" + state);
  EXPECT_EQ(page.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
            "close\r\n\r\nĐã kết nối. Quay lại Kovra.\nConnected. Return to Kovra.");
  auto completed = runtime.reply(completing);
  ASSERT_TRUE(completed.as_object().contains("result")) << json::to_string(completed);
  EXPECT_EQ(json::to_string(completed.at("result")), R"({"configured":true})");

  // The token endpoint saw the code with the verifier whose digest the address carried.
  const auto requests = fixture.peer.requests();
  // One exchange in all, although several requests reached the redirect port before the true one.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/x-www-form-urlencoded");
  // A public client has no secret to send, so it names itself by client_id in the body and no
  // Authorization header is expected.
  EXPECT_FALSE(requests[0].authorization);
  EXPECT_TRUE(
      requests[0].body.starts_with("grant_type=authorization_code&code=code-5e1b&redirect_uri=http%3A%2F%2F127.0.0.1"
                                   "%3A47863%2Fkovra%2Fstudio%2Foauth&client_id=kovra-test-app&code_verifier="))
      << requests[0].body;
  const std::string verifier = form_value(requests[0].body, "code_verifier");
  EXPECT_TRUE(is_hex64(verifier));
  // The PKCE link from end to end: hashing the verifier sent to the token endpoint must give the
  // challenge shown earlier in the browser's address.
  EXPECT_EQ(base64url_sha256(verifier), challenge);

  // Asserted before the record is read, because indexing the map with a missing name would quietly
  // create an empty record.
  ASSERT_EQ(runtime.vault.count(fixture.vault_name()), 1u);
  const auto& record = runtime.vault[fixture.vault_name()];
  // The JSON texts are joined so that types count as well: the missing client_secret must be a
  // real null, which prints without quotes, unlike the string "null".
  EXPECT_EQ(json::to_string(record.at("kind")) + json::to_string(record.at("client_id")) +
                json::to_string(record.at("client_secret")) + json::to_string(record.at("access_token")) +
                json::to_string(record.at("refresh_token")),
            R"("oauth2""kovra-test-app"null"at-first-7f3a""rt-first-91c2")");
  std::vector<std::string> members;
  for (const auto& member : record.as_object()) members.emplace_back(member.key());
  // Compares the complete list of members in order, so an extra field stored with the tokens fails
  // here.
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "client_id", "client_secret", "access_token", "refresh_token",
                                               "expires_at"}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The endpoint's relative expires_in of 3600 must be stored as an absolute Unix time in seconds.
  // The 60 seconds of slack cover the time between the exchange and this line.
  EXPECT_NEAR(static_cast<double>(record.at("expires_at").as_int64()), static_cast<double>(now + 3600), 60.0);
  // Asserted because back() on an empty vector is undefined.
  ASSERT_FALSE(runtime.events.empty());
  EXPECT_EQ(runtime.events.back().at("kind"), "studio.changed");
  EXPECT_EQ(json::to_string(runtime.events.back().at("data")),
            R"({"id":")" + std::string(kInstall) + R"(","connections":true})");
  EXPECT_EQ(settings_connection(runtime).at("configured"), true);

  // Two sign-ins in a row: the first is cancelled and lets the port go, the second listens.
  auto replaced = runtime.call("studio.connection.authorize", fixture.ids());
  ASSERT_TRUE(replaced.as_object().contains("result")) << json::to_string(replaced);
  const std::string replaced_state =
      param(query_of(std::string(replaced.at("result").at("authorization_url").as_string())), "state");
  auto again = runtime.call("studio.connection.authorize", fixture.ids());
  ASSERT_TRUE(again.as_object().contains("result")) << json::to_string(again);
  const std::string second_state =
      param(query_of(std::string(again.at("result").at("authorization_url").as_string())), "state");
  // A new sign-in needs its own state. With a reused one, the redirect of a cancelled attempt
  // would be accepted by the next.
  EXPECT_NE(second_state, state);
  EXPECT_NE(second_state, replaced_state);
  // The 404 shows two things: the port is being served again, and the cancelled sign-in's state no
  // longer counts.
  EXPECT_EQ(http_get(kRedirectPort, "/kovra/studio/oauth?state=" + replaced_state + "&code=stale").status, 404);
  // The service refuses the second: the refusal page, the error, and the earlier tokens kept.
  const std::string refusing = runtime.send("studio.connection.complete", fixture.ids());
  // Carries both an error and a code. The error has to win, and the request count checked below
  // stays at 1, so the code was never exchanged.
  const auto refused_page =
      http_get(kRedirectPort, "/kovra/studio/oauth?state=" + second_state + "&error=access_denied&code=ignored");
  EXPECT_TRUE(refused_page.raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused_page.raw;
  EXPECT_NE(refused_page.raw.find("Not connected: the service did not grant access."), std::string::npos);
  // The service's own error value is appended to the runtime's error name after a colon.
  EXPECT_EQ(message_of(runtime.reply(refusing)), "studio_oauth_refused: access_denied");
  EXPECT_EQ(runtime.vault[fixture.vault_name()], record);
  EXPECT_EQ(fixture.peer.count(kTokenPath), 1u);
  // Nothing is pending any more.
  EXPECT_EQ(message_of(runtime.call("studio.connection.complete", fixture.ids())), "studio_oauth_not_started");

  // Another program holding the port: 20 binds 100 ms apart, then the refusal.
  {
    // Takes the port in the test's own process, on the same loopback address the runtime needs.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections the runtime just closed may linger on the port in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kRedirectPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening matters as well as binding: on Linux, two sockets that both set SO_REUSEADDR can
    // bind the same port as long as neither is listening.
    ASSERT_EQ(::listen(holder, 1), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of(runtime.call("studio.connection.authorize", fixture.ids())), "studio_oauth_port_busy");
    // Twenty attempts have nineteen gaps between them, and 19 times 100 ms is the 1900 ms given
    // here. A refusal after the first failed bind would come far sooner.
    EXPECT_TRUE(ended_by_limit(std::chrono::steady_clock::now() - before, 1900ms));
    ::close(holder);
  }

  // Gathers the places a secret could leak to: the events sent to the app, the program's stderr
  // and its log file. The fixed secrets are searched for in a loop; the verifier, made during the
  // run, follows separately.
  std::string seen_outside_vault;
  for (const auto& event : runtime.events) seen_outside_vault += json::to_string(event);
  seen_outside_vault += runtime.stderr_text() + read_log(fixture.data.path());
  for (const std::string_view secret : {"at-first-7f3a", "rt-first-91c2", "code-5e1b"}) {
    EXPECT_EQ(seen_outside_vault.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(seen_outside_vault.find(verifier), std::string::npos);
}

// Covers an install that disappears between the start of a sign-in and its redirect. The token
// endpoint would hand out a token, so the test depends on the runtime checking the install before
// it saves.
TEST(StudioOauthE2E, AnUninstallWhileCompleteWaitsLeavesNoTokensBehind) {
  Fixture fixture;
  ASSERT_TRUE(fixture.peer.ready());
  fixture.peer.route(std::string(kTokenPath), GithubRoute::json(R"({"access_token":"at-late-44d0","expires_in":60})"),
                     "github.com");
  OauthRuntime runtime(fixture.data.path(), fixture.peer.environment());
  auto started = runtime.call("studio.connection.authorize", fixture.ids());
  ASSERT_TRUE(started.as_object().contains("result")) << json::to_string(started);
  const std::string state =
      param(query_of(std::string(started.at("result").at("authorization_url").as_string())), "state");

  // Left outstanding on purpose, so that the uninstall below happens while the sign-in is waiting.
  const std::string completing = runtime.send("studio.connection.complete", fixture.ids());
  // Once this answers, complete has taken the sign-in out of the slot and waits for the browser.
  ASSERT_TRUE(runtime.call("studio.list", json::Object{}).as_object().contains("result"));
  auto removed = runtime.call("studio.uninstall", json::Object{{"id", std::string(kInstall)}});
  ASSERT_TRUE(removed.as_object().contains("result")) << json::to_string(removed);

  // The uninstall does not close the listener. The browser still gets the 200 page, and the
  // failure shows up in the reply to complete.
  const auto page = http_get(kRedirectPort, "/kovra/studio/oauth?state=" + state + "&code=late-code");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(message_of(runtime.reply(completing)), "studio_not_installed");
  EXPECT_EQ(runtime.vault.count(fixture.vault_name()), 0u);
  // An empty vault alone would also fit a save followed by a clear. Going through the request
  // history rules out even a short-lived save.
  for (const auto& line : runtime.vault_lines) EXPECT_NE(line.at("op"), "studio.save") << json::to_string(line);
}


// A Studio whose native page core fetches through its OAuth connection, and a service that
// accepts only the access token the token endpoint issued last.
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// The manifest's core/{os}-{arch}/core with linux and x86_64 filled in; the core has to be packed
// under exactly that path to be found there.
constexpr std::string_view kCoreEntry = "core/linux-x86_64/core";

// Builds the Studio as a folder and lets the runtime program pack it into one file. The path is
// returned even if packing failed, in which case the install step stops the test. The file lives
// in `scratch`, which must outlast the install.
fs::path pack_signed_in(const fs::path& scratch) {
  const std::string manifest =
      R"({"contract":1,"id":"com.example.inbox","name":{"en":"Inbox"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"locales":["vi","en"],)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],)"
      R"("connections":[{"kind":"oauth2","key":"mail","title":{"en":"Mail","vi":"Thư"},"hosts":["api.mail.example"],)"
      R"("client":"public","client_id":"inbox-app","authorization_url":"https://auth.mail.example/authorize",)"
      R"("token_url":"https://auth.mail.example/token"}]})";
  auto files = ts::minimal_studio(manifest);
  // Lies under migrations/main because the manifest names that folder for the "main" store.
  files.emplace("migrations/main/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  files.emplace(std::string(kCoreEntry), ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  const fs::path folder = scratch / "inbox";
  ts::write_folder(folder, files);
  const fs::path file = scratch / "inbox.qxstudio";
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

// The token endpoint and the service: a code gives "mailtok-1" and "mailrefresh-1"; a renewal gives the next
// access token (and no new refresh token) or, once refusing, invalid_grant; the service answers
// 401 to any token but the last one issued.
struct MailService {
  // One server answers for both hosts, and each handler is bound to its own host name. The
  // handlers capture `this`, so the object must stay where it was built; its mutex already
  // prevents copying and moving.
  MailService() : peer({"auth.mail.example", "api.mail.example"}) {
    peer.handle("/token", [this](const testing::HttpsRequest& request) {
      std::lock_guard held(lock);
      const std::string grant = form_value(request.body, "grant_type");
      // Refuses before anything is counted or changed, so `renewals` and `current` keep their
      // values. Exchanging a code still works while refusing, which the last sign-in of the test
      // needs.
      if (grant == "refresh_token" && refusing) {
        return testing::HttpsRoute::json(R"({"error":"invalid_grant"})", 400);
      }
      if (grant == "refresh_token") ++renewals;
      // The number follows from the renewals: a code gives mailtok-1, the first renewal mailtok-2,
      // the second mailtok-3. Signing in again goes back to mailtok-1 without resetting the count.
      current = grant == "authorization_code" ? "mailtok-1" : "mailtok-" + std::to_string(renewals + 1);
      std::string body = R"({"access_token":")" + current + R"(","token_type":"bearer","expires_in":3600)";
      if (grant == "authorization_code") body += R"(,"refresh_token":"mailrefresh-1")";
      return testing::HttpsRoute::json(body + "}");
    }, "auth.mail.example");
    peer.handle("/me", [this](const testing::HttpsRequest& request) {
      std::lock_guard held(lock);
      const std::string credential = header_of(request, "authorization");
      if (credential != "Bearer " + current) return testing::HttpsRoute::json(R"({"error":"expired"})", 401);
      // The service echoes the token, which the core must never see.
      return testing::HttpsRoute::json(R"({"me":"person","token":")" + current + R"("})");
    }, "api.mail.example");
  }
  // Makes the service drop the token the runtime holds. The test passes "mailtok-2", which is also
  // what the next renewal issues, since renewals then goes from 0 to 1.
  void revoke(std::string next) {
    std::lock_guard held(lock);
    current = std::move(next);
  }
  int renewals_so_far() {
    std::lock_guard held(lock);
    return renewals;
  }

  testing::HttpsPeer peer;
  std::mutex lock;
  std::string current;
  int renewals = 0;
  bool refusing = false;
};

// The phases share one service and one vault, and the token numbers count on their order: sign-in
// gives mailtok-1, the refused token mailtok-2, the ten parallel requests mailtok-3. A renewal
// added in between shifts the numbers after it.
TEST(StudioOauthE2E, FetchesCarryTheTokenAndRenewItOnceWhenDueOrRefused) {
  MailService service;
  ASSERT_TRUE(service.peer.ready());
  TempDir data;
  TempDir scratch;
  TempDir home;
  std::vector<std::string> env = {"HOME=" + home.path().string()};
  for (auto& entry : service.peer.environment()) env.push_back(std::move(entry));
  StudioCoreWire wire(data.path(), std::move(env));
  ASSERT_TRUE(wire.initialised());
  std::map<std::string, json::Value> vault;
  // Answers vault requests from the test's own map while `wire` waits for replies. It is set
  // before the first call that may need the vault; a sign-in could not store its tokens without
  // it.
  wire.on_other = [&](const json::Object& line) {
    if (const auto* secret = line.if_contains("secret_request")) {
      wire.send("mcp.secret.resolve", vault_answer(vault, secret->as_object()));
    }
  };
  const auto installed =
      wire.call("studio.package.install", json::Object{{"path", pack_signed_in(scratch.path()).string()}});
  ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
  // This install gets its id from the runtime, so the vault name is built from the reply and not
  // from a constant.
  const std::string id(result_of(installed).at("studio").at("id").as_string());
  ASSERT_TRUE(
      wire.call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  ASSERT_TRUE(wire.call("studio.environment.set", json::Object{{"locale", "en"}, {"theme", "light"}})
                  .as_object()
                  .contains("result"));
  const json::Object ids{{"id", id}, {"key", "mail"}};
  const std::string name = id + "/mail";

  // Signed in with the browser's redirect.
  const auto sign_in = [&] {
    const auto started = wire.call("studio.connection.authorize", ids);
    ASSERT_TRUE(started.as_object().contains("result")) << json::to_string(started);
    const std::string state =
        param(query_of(std::string(result_of(started).at("authorization_url").as_string())), "state");
    const std::string completing = wire.send("studio.connection.complete", ids);
    EXPECT_EQ(http_get(kRedirectPort, "/kovra/studio/oauth?state=" + state + "&code=inbox-code").status, 200);
    const auto completed = wire.await_reply(completing);
    ASSERT_TRUE(completed && completed->as_object().contains("result"))
        << (completed ? json::to_string(*completed) : "");
  };
  sign_in();
  ASSERT_EQ(vault.count(name), 1u);

  // Goes the whole way round: the page's action reaches the core, and the core asks for the fetch
  // through its connection. A failed fetch is still a successful invoke; its structuredContent
  // then holds "error" instead of "result".
  const auto fetch = [&] {
    const auto reply = wire.call("studio.core.invoke",
                                 json::Object{{"id", id}, {"action", "fetch.read"},
                                              {"arguments", json::Object{{"request", json::Object{
                                                  {"connection", "mail"}, {"url", "https://api.mail.example/me"}}}}}});
    EXPECT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
    return reply.as_object().contains("result") ? result_of(reply).at("data").at("structuredContent") : json::Value();
  };
  const auto calls_to = [&](std::string_view path) { return service.peer.count(path); };

  // The token goes as the bearer credential and comes back hidden.
  service.peer.clear_log();
  auto answer = fetch();
  EXPECT_EQ(answer.at("result").at("status"), json::Value(200)) << json::to_string(answer);
  EXPECT_EQ(std::string(answer.at("result").at("body").as_string()), R"({"me":"person","token":"[hidden by Kovra]"})");
  // The log was cleared after the sign-in, so the token exchange is not counted and the one
  // request left is the fetch.
  ASSERT_EQ(service.peer.requests().size(), 1u);
  EXPECT_EQ(header_of(service.peer.requests()[0], "authorization"), "Bearer mailtok-1");

  // The service stops taking the token: one forced renewal, one more attempt.
  service.revoke("mailtok-2");
  service.peer.clear_log();
  answer = fetch();
  EXPECT_EQ(answer.at("result").at("status"), json::Value(200)) << json::to_string(answer);
  // The first call carried mailtok-1 and got 401, the second carried mailtok-2 and got 200. The
  // stored expiry was still about an hour away, so it was the 401 that caused the renewal.
  EXPECT_EQ(calls_to("/me"), 2u);
  EXPECT_EQ(service.renewals_so_far(), 1);
  EXPECT_EQ(vault[name].at("access_token"), "mailtok-2");
  // No new refresh token was issued: the old one is kept.
  EXPECT_EQ(vault[name].at("refresh_token"), "mailrefresh-1");

  // Ten requests at once on a token due for renewal: one renewal between them.
  vault[name].as_object()["expires_at"] = 0;
  // All ten are sent before a reply is read, so they overlap. The expiry was changed in the test's
  // map alone, so the runtime has to read the record from the vault again to notice that it is
  // due.
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(wire.send("studio.core.invoke",
                             json::Object{{"id", id}, {"action", "fetch.read"},
                                          {"arguments", json::Object{{"request", json::Object{
                                              {"connection", "mail"}, {"url", "https://api.mail.example/me"}}}}}}));
  }
  for (const auto& request : sent) {
    const auto reply = wire.await_reply(request);
    ASSERT_TRUE(reply && reply->as_object().contains("result")) << (reply ? json::to_string(*reply) : "");
    EXPECT_EQ(result_of(*reply).at("data").at("structuredContent").at("result").at("status"), json::Value(200));
  }
  // Up from 1 to 2 for all ten requests. A renewal per request would have brought it to 11.
  EXPECT_EQ(service.renewals_so_far(), 2);
  EXPECT_EQ(vault[name].at("access_token"), "mailtok-3");

  // A refused renewal: the connection reads as not configured, its vault record stays.
  {
    std::lock_guard held(service.lock);
    service.refusing = true;
  }
  vault[name].as_object()["expires_at"] = 0;
  // Copied after the expiry was set to 0, so the comparison below covers the whole record as the
  // runtime found it.
  const json::Value kept = vault[name];
  answer = fetch();
  ASSERT_TRUE(answer.as_object().contains("error")) << json::to_string(answer);
  EXPECT_EQ(answer.at("error").at("message"),
            "studio_connection_reauthorize: Sign in to Mail again. Reconnect it in the Studio's settings.");
  EXPECT_EQ(vault[name], kept);
  const auto settings = wire.call("studio.settings.get", json::Object{{"id", id}});
  // The record is still in the vault, so "configured" has to reflect the refused renewal and not
  // merely that a record exists.
  EXPECT_EQ(result_of(settings).at("connections").at(0).at("configured"), json::Value(false));
  // The kept record goes unused, though its token is no longer due and the service would take it:
  // the core is asked for the sign-in the page asks for, and nothing reaches the service.
  vault[name].as_object()["expires_at"] = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  // Cleared so that the empty log checked below covers both hosts: neither a renewal nor a fetch
  // may be attempted.
  service.peer.clear_log();
  answer = fetch();
  ASSERT_TRUE(answer.as_object().contains("error")) << json::to_string(answer);
  EXPECT_EQ(answer.at("error").at("message"),
            "studio_connection_reauthorize: Sign in to Mail again. Reconnect it in the Studio's settings.");
  EXPECT_TRUE(service.peer.requests().empty());
  // Signing in again overwrites the record and the connection serves again.
  sign_in();
  EXPECT_EQ(
      result_of(wire.call("studio.settings.get", json::Object{{"id", id}})).at("connections").at(0).at("configured"),
      json::Value(true));
  answer = fetch();
  EXPECT_EQ(answer.at("result").at("status"), json::Value(200)) << json::to_string(answer);

  // The program is ended before its output is read, so what it writes while shutting down is
  // searched as well.
  wire.program().close_input();
  wire.program().wait_exit(60s);
  const std::string outside = wire.program().stderr_text() + read_log(data.path());
  // The bare prefix "mailtok-" matches every access token the service issued, whatever its number.
  for (const std::string_view secret : {"mailtok-", "mailrefresh-1", "inbox-code"}) {
    EXPECT_EQ(outside.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kovra::e2e::studio_signin
