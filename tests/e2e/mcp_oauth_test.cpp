// Signing in to an OAuth-protected MCP server over the stdio wire: the authorization URL with
// PKCE, the loopback callback and its answers, the tokens reaching the vault (and nowhere else),
// the connect with OAuth, a refresh, an issuer change and a declined sign-in. The server and its
// authorization server are tests/peers/oauth_mcp_server.py on loopback.

#include <boost/url/parse.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "e2e/limit_bounds.hpp"
#include "e2e/mcp_runtime.hpp"
#include "support/oauth_peer.hpp"

namespace kovra::e2e {
namespace {

constexpr std::string_view kOAuthServerId = "6c9f3a4e-2b1d-4e8f-9a7c-5d3e1f2a4b6c";

using testing::http_exchange;
using testing::http_get;
using testing::OAuthPeer;
using Answer = testing::HttpExchange;

json::Value peer_state(const OAuthPeer& peer) {
  auto answer = http_get(peer.port(), "/control/state");
  auto parsed = json::parse(answer.body);
  return parsed ? *parsed : json::Value(nullptr);
}

// The port and the path with query of an http URL on loopback.
std::pair<int, std::string> split_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {0, ""};
  std::string target(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  return {std::atoi(std::string(parsed->port()).c_str()), target};
}

std::string query_param(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  for (const auto& param : parsed->params()) {
    if (param.key == name) return std::string(param.value);
  }
  return {};
}

json::Object http_config(const std::string& endpoint) {
  json::Object config;
  config["id"] = kOAuthServerId;
  config["name"] = "Protected";
  config["revision"] = "r1";
  config["transport"] = json::Object{{"transport", "streamable_http"}, {"endpoint", endpoint}};
  return config;
}

std::string read_log(const std::filesystem::path& data) {
  std::ifstream in(data / "data" / "logs" / "runtime.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool completed_line(const json::Object& line) { return line.contains("mcp_auth_complete"); }

// The next completion line, also when it came while a reply was awaited.
std::optional<json::Object> completion(McpRuntime& runtime, std::chrono::milliseconds timeout) {
  for (auto it = runtime.others.begin(); it != runtime.others.end(); ++it) {
    if (it->is_object() && completed_line(it->as_object())) {
      json::Object found = it->as_object();
      runtime.others.erase(it);
      return found;
    }
  }
  return runtime.wait_for(completed_line, timeout);
}

TEST(McpOAuth, SignInConnectRefreshAndIssuerChange) {
  OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  const std::string endpoint = peer.base() + "/mcp";
  const json::Object id{{"connection_id", kOAuthServerId}};
  McpRuntime runtime;
  runtime.call("account.session", json::Object{{"identity", "person@example.com"}});
  auto added = runtime.call("mcp.add", save_params(http_config(endpoint), json::Object{{"auth_method", "oauth"}}));
  ASSERT_TRUE(added.as_object().contains("result")) << error_text(added);

  // Before any sign-in, a connect has no credentials to use.
  EXPECT_EQ(error_text(runtime.call("mcp.connect", id)), "RUNTIME_ERROR: mcp_authentication_required");

  auto started = runtime.call("mcp.authenticate", id);
  ASSERT_TRUE(started.as_object().contains("result")) << error_text(started);
  const std::string url(started.at("result").at("authorization_url").as_string());
  EXPECT_TRUE(url.starts_with(peer.base() + "/authorize?")) << url;
  EXPECT_EQ(query_param(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_param(url, "code_challenge").size(), 43u);
  EXPECT_EQ(query_param(url, "state").size(), 22u);
  EXPECT_EQ(query_param(url, "resource"), endpoint);
  EXPECT_EQ(query_param(url, "client_id"), "client-1");
  const std::string redirect = query_param(url, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  const int callback_port = split_url(redirect).first;

  // The browser: a site icon, a callback of another sign-in, the server's redirect with a wrong
  // issuer, then the real one.
  auto browser = std::async(std::launch::async, [&] {
    std::vector<Answer> answers;
    answers.push_back(http_get(callback_port, "/favicon.ico"));
    answers.push_back(http_get(callback_port, "/callback?code=x&state=from-elsewhere"));
    auto [port, target] = split_url(url);
    auto authorized = http_get(port, target);
    const auto [back_port, back] = split_url(authorized.location);
    const auto iss_at = back.find("&iss=");
    answers.push_back(http_get(back_port, back.substr(0, iss_at) + "&iss=http%3A%2F%2Fevil.example"));
    answers.push_back(http_get(back_port, back));
    return answers;
  });
  auto complete = completion(runtime, 60s);
  const auto answers = browser.get();
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(json::to_string(complete->at("mcp_auth_complete")),
            R"({"connection_id":")" + std::string(kOAuthServerId) + R"(","ok":true})");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].raw.size(), 64u);
  EXPECT_EQ(answers[0].status, 404);
  EXPECT_EQ(answers[1].raw.size(), 103u);
  EXPECT_EQ(answers[2].raw.size(), 103u);  // the issuer is refused; the sign-in can still end
  EXPECT_EQ(answers[3].raw.size(), 106u);
  EXPECT_EQ(answers[3].body, "Connected. Return to Kovra.");

  ASSERT_TRUE(runtime.vault[std::string(kOAuthServerId)].is_object());
  const auto stored = runtime.vault[std::string(kOAuthServerId)].at("oauth");
  ASSERT_TRUE(stored.is_object());
  std::vector<std::string> members;
  for (const auto& member : stored.as_object()) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"client_id", "token_response", "granted_scopes", "token_received_at",
                                                "issuer"}));
  EXPECT_EQ(stored.at("client_id"), "client-1");
  EXPECT_EQ(stored.at("issuer"), json::Value(peer.base()));
  EXPECT_EQ(json::to_string(stored.at("granted_scopes")), R"(["mcp"])");
  const std::string first_token(stored.at("token_response").at("access_token").as_string());

  auto connected = runtime.call("mcp.connect", id);
  ASSERT_TRUE(connected.as_object().contains("result")) << error_text(connected);
  auto state = peer_state(peer);
  EXPECT_EQ(state.at("registrations"), 1);
  EXPECT_EQ(state.at("grants").at("authorization_code"), 1);
  EXPECT_EQ(state.at("authorizations").at(0).at("resource"), json::Value(endpoint));
  EXPECT_EQ(state.at("bearers").as_array().size(), 1u);
  auto listed = runtime.call("mcp.list");
  EXPECT_EQ(listed.at("result").at(0).at("status"), "connected");
  EXPECT_EQ(listed.at("result").at(0).at("tools").at(0).at("name"), "whoami");

  // Ten seconds of lifetime left: the next connect refreshes first.
  auto& record = runtime.vault[std::string(kOAuthServerId)].as_object()["oauth"].as_object();
  record["token_received_at"] = record["token_received_at"].to_number<std::int64_t>() - 3590;
  connected = runtime.call("mcp.connect", id);
  ASSERT_TRUE(connected.as_object().contains("result")) << error_text(connected);
  state = peer_state(peer);
  EXPECT_EQ(state.at("grants").at("refresh_token"), 1);
  EXPECT_EQ(state.at("bearers").as_array().size(), 2u);
  const auto refreshed = runtime.vault[std::string(kOAuthServerId)].at("oauth");
  EXPECT_NE(refreshed.at("token_response").at("access_token"), json::Value(first_token));

  // The server refuses the refresh token: a new sign-in is required, and the refused record stays
  // in the vault until one replaces it.
  http_get(peer.port(), "/control/revoke");
  auto& expiring = runtime.vault[std::string(kOAuthServerId)].as_object()["oauth"].as_object();
  expiring["token_received_at"] = expiring["token_received_at"].to_number<std::int64_t>() - 3590;
  const auto refused = runtime.vault[std::string(kOAuthServerId)].at("oauth");
  EXPECT_EQ(error_text(runtime.call("mcp.connect", id)), "RUNTIME_ERROR: mcp_authentication_required");
  EXPECT_EQ(runtime.vault[std::string(kOAuthServerId)].at("oauth"), refused);
  state = peer_state(peer);
  EXPECT_EQ(json::to_string(state.at("token_errors")), R"(["refresh"])");
  EXPECT_EQ(state.at("bearers").as_array().size(), 2u);
  listed = runtime.call("mcp.list");
  EXPECT_EQ(listed.at("result").at(0).at("status"), "disconnected");

  // The authorization server now has another issuer: the tokens bound to the old one are cleared.
  http_get(peer.port(), "/control/set?issuer_path=/tenant2");
  EXPECT_EQ(error_text(runtime.call("mcp.connect", id)), "RUNTIME_ERROR: mcp_authentication_required");
  EXPECT_TRUE(runtime.vault[std::string(kOAuthServerId)].at("oauth").is_null());
  EXPECT_EQ(runtime.vault_lines.back().at("op"), "oauth.save");
  EXPECT_EQ(peer_state(peer).at("grants").at("refresh_token"), 1);
  EXPECT_EQ(peer_state(peer).at("token_errors").as_array().size(), 1u);

  // Tokens go to the vault and nowhere else.
  std::string log;
  for (int i = 0; i < 50 && log.find("issuer changed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = read_log(runtime.dir());
  }
  EXPECT_NE(log.find("issuer changed"), std::string::npos);
  const std::string second_token(refreshed.at("token_response").at("access_token").as_string());
  for (const auto& token : {first_token, second_token}) {
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(runtime.stderr_text().find(token), std::string::npos);
    for (const auto& line : runtime.others) EXPECT_EQ(json::to_string(line).find(token), std::string::npos);
  }
}

TEST(McpOAuth, ADeclinedSignInEndsWithoutTokens) {
  OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  const json::Object id{{"connection_id", kOAuthServerId}};
  McpRuntime runtime;
  runtime.call("account.session", json::Object{{"identity", "person@example.com"}});
  runtime.call("mcp.add", save_params(http_config(peer.base() + "/mcp"),
                                      json::Object{{"auth_method", "oauth"}, {"client_id", "known-client"}}));
  auto first = runtime.call("mcp.authenticate", id);
  ASSERT_TRUE(first.as_object().contains("result")) << error_text(first);
  // A given client id is used as it is: nothing is registered.
  const std::string url(first.at("result").at("authorization_url").as_string());
  EXPECT_EQ(query_param(url, "client_id"), "known-client");
  EXPECT_EQ(peer_state(peer).at("registrations"), 0);

  // A second sign-in ends the first.
  auto second = runtime.call("mcp.authenticate", id);
  ASSERT_TRUE(second.as_object().contains("result")) << error_text(second);
  auto ended = completion(runtime, 10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->at("mcp_auth_complete").at("ok"), false);

  const std::string redirect = query_param(std::string(second.at("result").at("authorization_url").as_string()),
                                           "redirect_uri");
  // Requests that are no callback, or no good one, are answered (or dropped) and the wait goes on.
  const int port = split_url(redirect).first;
  struct Case {
    std::string name;
    std::string request;
    std::size_t answer_bytes;
  };
  const std::vector<Case> cases = {
      {"a POST", "POST /callback?code=c&state=s HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 64},
      {"no query", "GET /callback HTTP/1.1\r\n\r\n", 64},
      {"an empty query", "GET /callback? HTTP/1.1\r\n\r\n", 103},
      {"no state", "GET /callback?code=c HTTP/1.1\r\n\r\n", 103},
      {"a head without its end", std::string(20000, 'x'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(http_exchange(port, c.request).raw.size(), c.answer_bytes) << c.name;

  auto browser = std::async(std::launch::async, [&] {
    return http_get(port, "/callback?error=access_denied&code=c&state=s");
  });
  auto declined = completion(runtime, 30s);
  const auto answer = browser.get();
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(declined->at("mcp_auth_complete").at("ok"), false);
  EXPECT_EQ(answer.raw.size(), 79u);
  EXPECT_EQ(answer.body, "Authorization was not completed.");
  EXPECT_EQ(peer_state(peer).at("grants").at("authorization_code"), 0);
  EXPECT_FALSE(runtime.vault[std::string(kOAuthServerId)].as_object().contains("oauth"));
}

// Nobody finishes the sign-in: the task ends at its deadline (shortened from 180 seconds here, but
// long enough to be told from one twice as long on a busy machine) with `ok` false, and its
// listener is closed.
TEST(McpOAuth, ASignInNobodyFinishesEndsAtItsDeadline) {
  OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  constexpr auto kLimit = std::chrono::milliseconds(3000);
  const json::Object id{{"connection_id", kOAuthServerId}};
  McpRuntime runtime({"KOVRA_MCP_TEST_LIMITS=sign_in_ms=" + std::to_string(kLimit.count())});
  runtime.call("account.session", json::Object{{"identity", "person@example.com"}});
  runtime.call("mcp.add", save_params(http_config(peer.base() + "/mcp"), json::Object{{"auth_method", "oauth"}}));
  const auto started = std::chrono::steady_clock::now();
  auto reply = runtime.call("mcp.authenticate", id);
  ASSERT_TRUE(reply.as_object().contains("result")) << error_text(reply);
  const int port = split_url(query_param(std::string(reply.at("result").at("authorization_url").as_string()),
                                         "redirect_uri")).first;
  EXPECT_EQ(http_get(port, "/favicon.ico").status, 404);  // listening meanwhile

  auto ended = completion(runtime, 30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended_by_limit(std::chrono::steady_clock::now() - started, kLimit));
  EXPECT_EQ(ended->at("mcp_auth_complete").at("ok"), false);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    closed = http_get(port, "/favicon.ico").raw.empty();
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(peer_state(peer).at("grants").at("authorization_code"), 0);
}

}  // namespace
}  // namespace kovra::e2e
