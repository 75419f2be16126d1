// The REST client against the loopback GitHub: redirects, the status table, downloads under
// their caps, the time limit, and the token check with its cache.

#include <gtest/gtest.h>

#include "github_world.hpp"
#include "kovra/github/client.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/token_check.hpp"

namespace kovra::github::testing {
namespace {

using namespace std::chrono_literals;
using kovra::testing::GithubPeer;
using kovra::testing::GithubRoute;

client::Token token_of(std::string text) { return std::make_shared<const crypto::SecretBuffer>(text); }

// Flattens the three possible answers into one text for the tables: the error message, `none` for
// a success without a value, or the JSON itself.
std::string outcome(const Result<std::optional<json::Value>>& got) {
  if (!got) return got.error().message;
  return *got ? json::to_string(**got) : "none";
}

TEST(GithubClient, FollowsRedirectsOnlyToGithubAndTheTokenOnlyToTheApiHost) {
  async::Runtime runtime;
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  auto state = state_for(runtime, peer);
  auto client = *state->client();
  const auto token = token_of("ghp_" + std::string(36, 'b'));
  peer.route("/file", GithubRoute::json(R"({"at":"download"})"), "objects.githubusercontent.com");
  peer.route("/again", GithubRoute::json(R"({"at":"api"})"));
  peer.route("/to-download", GithubRoute::moved("https://objects.githubusercontent.com/file"));
  // A relative target has to be resolved against the host that sent it.
  peer.route("/to-api", GithubRoute::moved("/again"));
  peer.route("/to-evil", GithubRoute::moved("https://evil.test/x"));
  peer.route("/to-plain", GithubRoute::moved("http://objects.githubusercontent.com/file"));
  // Each /hopN leads to the next one, so from /hop0 the fifth redirect points at /hop5, one more
  // than the client follows.
  for (int i = 0; i < 5; ++i) {
    peer.route("/hop" + std::to_string(i), GithubRoute::moved("https://api.github.com/hop" + std::to_string(i + 1)));
  }
  peer.route("/hop5", GithubRoute::json("{}"));
  peer.route("/hop4-end", GithubRoute::json("{}"));
  // A chain one step shorter: /four1 to /four4 and on to /hop4-end makes four redirects, the most
  // that may be followed.
  for (int i = 1; i < 4; ++i) {
    peer.route("/four" + std::to_string(i), GithubRoute::moved("https://api.github.com/four" + std::to_string(i + 1)));
  }
  peer.route("/four4", GithubRoute::moved("https://api.github.com/hop4-end"));

  struct Case {
    std::string name;
    std::string path;
    std::string result;
  } cases[] = {
      {"to a download host", "/to-download", R"({"at":"download"})"},
      {"back to the API host", "/to-api", R"({"at":"api"})"},
      {"to a host off the list", "/to-evil", "github_unreachable"},
      {"to plain http", "/to-plain", "github_unreachable"},
      {"four redirects", "/four1", "{}"},
      {"a fifth redirect", "/hop0", "github_unreachable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(runtime.block_on(client::get_json(client, c.path, token))), c.result) << c.name;
  }
  // The log holds the requests of all six cases with their hops, so the headers are checked at
  // each step and not just on the first request.
  for (const auto& request : peer.requests()) {
    EXPECT_NE(request.host, "evil.test");
    // `authorization` tells whether the header was present. It must be missing on the download
    // host even though the exchange began at the API host with a token.
    EXPECT_EQ(request.authorization, request.host == "api.github.com") << request.host << request.path;
    EXPECT_EQ(request.accept, client::kJsonAccept) << request.path;
    EXPECT_EQ(request.api_version, "2022-11-28");
    EXPECT_EQ(request.user_agent, "Kovra-Desktop/9.9.9");
  }
  // Zero, because the client gives up on receiving the fifth redirect and does not fetch its
  // target first.
  EXPECT_EQ(peer.count("/hop5"), 0u);
  EXPECT_EQ(peer.count("/hop4-end"), 1u);
  // Nothing is sent to a URL off the REST host in the first place.
  EXPECT_EQ(client::request(*client, "https://github.com/x", nullptr, client::kJsonAccept).error().message,
            "github_unreachable");
  // The right host is not enough: without https the request is refused too.
  EXPECT_EQ(client::request(*client, "http://api.github.com/x", nullptr, client::kJsonAccept).error().message,
            "github_unreachable");
}

TEST(GithubClient, MapsStatusesOfReadsAndDownloads) {
  async::Runtime runtime;
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  auto state = state_for(runtime, peer);
  auto client = *state->client();
  const auto token = token_of("ghp_" + std::string(36, 'c'));
  // A 403 can mean a spent rate limit or a lack of rights, and with a token the remaining count
  // tells them apart.
  auto limited = [](int status, std::string remaining) {
    auto route = GithubRoute::json("{}", status);
    route.headers.emplace_back("x-ratelimit-remaining", std::move(remaining));
    return route;
  };
  peer.route("/ok", GithubRoute::json(R"({"a":1})"));
  peer.route("/gone", GithubRoute::json("{}", 404));
  peer.route("/forbidden", limited(403, "12"));
  peer.route("/exhausted", limited(403, "0"));
  peer.route("/unauthorised", GithubRoute::json("{}", 401));
  peer.route("/slow-down", GithubRoute::json("{}", 429));
  peer.route("/broken", GithubRoute::json("{}", 500));
  peer.route("/not-json", GithubRoute::json("<html>"));
  peer.route("/created", GithubRoute::json("{}", 201));
  // Reads and downloads judge the same answer differently. A 404 reads as `none` but fails a
  // download, while a 201 or a body that is not JSON passes as a download and fails as a read. The
  // token matters as well: a 403 with 12 requests left means no access with a token and a rate
  // limit without one, and a 401 is blamed on the token only if one was sent.
  struct Case {
    std::string path;
    bool with_token;
    std::string read;
    std::string downloaded;
  } cases[] = {
      {"/ok", true, R"({"a":1})", "ok"},
      {"/gone", true, "none", "github_unreachable"},
      {"/forbidden", false, "github_rate_limited", "github_rate_limited"},
      {"/forbidden", true, "github_no_access", "github_no_access"},
      {"/exhausted", true, "github_rate_limited", "github_rate_limited"},
      {"/unauthorised", true, "github_token_invalid", "github_token_invalid"},
      {"/unauthorised", false, "github_unreachable", "github_unreachable"},
      {"/slow-down", false, "github_rate_limited", "github_rate_limited"},
      {"/broken", true, "github_unreachable", "github_unreachable"},
      {"/not-json", true, "github_unreachable", "ok"},
      {"/created", true, "github_unreachable", "ok"},
  };
  Folder folder;
  for (const auto& c : cases) {
    const auto used = c.with_token ? token : nullptr;
    EXPECT_EQ(outcome(runtime.block_on(client::get_json(client, c.path, used))), c.read) << c.path << c.with_token;
    // get_json above takes a path, while download gets the full URL. The cases share one output
    // file, as just the outcome is compared here.
    auto got = runtime.block_on(client::download(client, "https://api.github.com" + c.path, used,
                                                 folder.path() / "out", 1024, std::string(client::kAssetAccept),
                                                 runtime.blocking_executor()));
    EXPECT_EQ(got ? "ok" : got.error().message, c.downloaded) << c.path << c.with_token;
  }
}

TEST(GithubClient, DownloadsStreamUnderTheirCapAndTheWholeExchangeHasOneLimit) {
  async::Runtime runtime;
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  Folder folder;
  const auto big = folder.path() / "big.bin";
  // With 300000 bytes the cases can put their limit exactly at the size, one byte below it, or far
  // below.
  write_file(big, std::string(300000, 'x'));
  // A chunked answer announces no length, so the client learns its size only as the bytes arrive.
  auto route = [&](bool chunked) {
    GithubRoute r;
    r.file = big;
    r.chunked = chunked;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    return r;
  };
  peer.route("/sized", route(false), "objects.githubusercontent.com");
  peer.route("/chunked", route(true), "objects.githubusercontent.com");
  peer.route("/asset-sized", GithubRoute::moved("https://objects.githubusercontent.com/sized"));
  peer.route("/asset-chunked", GithubRoute::moved("https://objects.githubusercontent.com/chunked"));
  // Longer than any test waits, so only the client's 2 s limit ends a request of it.
  auto slow = GithubRoute::json("{}");
  slow.delay = 120s;
  peer.route("/slow", slow);
  auto state = state_for(runtime, peer, 2s);
  auto client = *state->client();

  // An announced size is held against the limit before the file is created: 300000 against 299999
  // leaves no file. Without one the client has to count while it writes, so a partial file stays
  // behind after the error and its removal falls to the caller.
  struct Case {
    std::string name;
    std::string path;
    std::uint64_t limit;
    std::string result;
    std::optional<std::uintmax_t> left;  // bytes in the file afterwards, none: no file
  } cases[] = {
      {"exactly the limit", "/asset-sized", 300000, "ok", 300000},
      {"announced above the limit writes nothing", "/asset-sized", 299999, "github_too_large", std::nullopt},
      {"chunked within the limit", "/asset-chunked", 300000, "ok", 300000},
      {"chunked above the limit stops with what came", "/asset-chunked", 100000, "github_too_large", 0},
      {"not done within the time limit", "/slow", 1000, "github_unreachable", std::nullopt},
  };
  for (const auto& c : cases) {
    // The position in the table gives each case its own file. This needs `c` to be a reference
    // into the array; for a copy the subtraction would be meaningless.
    const auto out = folder.path() / ("out-" + std::to_string(&c - cases));
    auto got = runtime.block_on(client::download(client, "https://api.github.com" + c.path, nullptr, out, c.limit,
                                                 std::string(client::kAssetAccept), runtime.blocking_executor()));
    EXPECT_EQ(got ? "ok" : got.error().message, c.result) << c.name;
    // A `left` of zero is a marker and not a size: it stands for a partial file whose length
    // depends on how the chunks arrived, so it is merely held under the limit.
    if (!c.left) {
      EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    } else if (*c.left > 0) {
      EXPECT_EQ(std::filesystem::file_size(out), *c.left) << c.name;
    } else {
      EXPECT_LE(std::filesystem::file_size(out), 100000u) << c.name;
    }
  }
  for (const auto& request : peer.requests()) {
    // The Accept header has to survive the redirect to the download host.
    EXPECT_EQ(request.accept, client::kAssetAccept) << request.path;
  }
}

TEST(TokenCheck, AsksGithubOncePerTokenAndMapsItsAnswers) {
  async::Runtime runtime;
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  auto state = state_for(runtime, peer);
  auto user = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto route = GithubRoute::json(std::move(body), status);
    for (auto& h : headers) route.headers.push_back(std::move(h));
    return route;
  };
  // A success is written as login and broad flag. One writing scope among others makes a token
  // broad: `read:org, gist` gives false, `read:org, repo` true. A 403 counts as an invalid token
  // here unless the rate limit is spent, whereas plain reads call it github_no_access.
  struct Case {
    std::string name;
    kovra::testing::GithubRoute answer;
    std::string result;
  } cases[] = {
      {"read-only token", user(200, R"({"login":"octo"})", {{"x-oauth-scopes", "read:org, gist"}}), "octo false"},
      {"broad scopes", user(200, R"({"login":"octo"})", {{"x-oauth-scopes", "read:org, repo"}}), "octo true"},
      {"write scopes", user(200, R"({"login":"octo"})", {{"x-oauth-scopes", "write:packages"}}), "octo true"},
      {"refused", user(401, "{}"), "github_token_invalid"},
      {"rate limit spent", user(403, "{}", {{"x-ratelimit-remaining", "0"}}), "github_rate_limited"},
      {"forbidden otherwise", user(403, "{}", {{"x-ratelimit-remaining", "7"}}), "github_token_invalid"},
      {"too many requests", user(429, "{}"), "github_rate_limited"},
      {"server trouble", user(502, "{}"), "github_unreachable"},
      {"login of 40 bytes", user(200, R"({"login":")" + std::string(40, 'o') + R"("})"), "github_token_invalid"},
      {"login not a text", user(200, R"({"login":7})"), "github_token_invalid"},
      {"not JSON", user(200, "nope"), "github_unreachable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    peer.route("/user", c.answer);
    // A new token per case, since an accepted one may be answered from the cache. The number
    // starts at 100001 and so keeps six digits, which gives 30 + 6 = 36 characters after the
    // prefix each time.
    const auto token = token_of("ghp_" + std::string(30, 'a') + std::to_string(100000 + ++n));
    auto got = runtime.block_on(account::check_token(state, token));
    EXPECT_EQ(got ? std::string(got->login.get_string()) + (got->broad ? " true" : " false") : got.error().message,
              c.result)
        << c.name;
  }
  // A second check of a good token within 600 s is answered from the cache.
  peer.route("/user", user(200, R"({"login":"octo"})"));
  // Drops the requests of the table, so the count below covers just the two checks that follow.
  peer.clear_log();
  const auto token = token_of("ghp_" + std::string(36, 'z'));
  EXPECT_TRUE(runtime.block_on(account::check_token(state, token)));
  EXPECT_TRUE(runtime.block_on(account::check_token(state, token)));
  EXPECT_EQ(peer.count("/user"), 1u);

  // No answer at all: the transport's own words never come out.
  peer.stop();
  // Another unseen token; a cached one could be answered without asking the stopped peer.
  auto gone = runtime.block_on(account::check_token(state, token_of("ghp_" + std::string(36, 'y'))));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "github_unreachable");
  EXPECT_EQ(gone.error().message, "github_unreachable");
  // Parameters would be one more way for transport details to get out.
  EXPECT_EQ(gone.error().params, nullptr);
}

}  // namespace
}  // namespace kovra::github::testing
