// The OAuth client's own rules: which addresses an endpoint's OAuth requests may reach, the stored
// record's reading and writing, and the guarded client's limits during discovery, against the
// loopback OAuth server of tests/peers.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_mcp/oauth.hpp"
#include "support/oauth_peer.hpp"

namespace kovra::tools_mcp::oauth {
namespace {

// Checks which addresses OAuth requests may reach for a given endpoint host, how stored credential
// records are read and written, and what load_credentials does against a loopback peer. The peer
// is switched between behaviours over its control path, and each load starts from its own
// in-memory store. That store is both input and output: a test puts a record in, loads, and then
// looks at what is left. The policy depends on the host text alone, so names and literal addresses
// are covered without any lookup.
TEST(McpOAuth, AddressPolicyFollowsTheEndpointsHost) {
  struct Case {
    std::string host;
    bool loopback;
    bool private_;
    bool own_address;
  };
  // Only a literal address counts as the endpoint's own; names, even localhost, leave it unset.
  // IPv6 forms that embed an IPv4 address are classed by the embedded one.
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, true},     {"10.1.2.3", false, true, true},   {"[::1]", true, false, true},
      {"[fd00::1]", false, true, true},     {"localhost", true, false, false}, {"LOCALHOST.", true, false, false},
      {"app.localhost", true, false, false}, {"example.com", false, false, false},
      {"[::ffff:192.168.1.1]", false, true, true},  // carries a private IPv4 address
      {"[2002:7f00:1::]", true, false, true},       // 6to4 of 127.0.0.1
      {"93.184.216.34", false, false, true},
  };
  for (const auto& c : cases) {
    const auto policy = address_policy(c.host);
    EXPECT_EQ(policy.loopback, c.loopback) << c.host;
    EXPECT_EQ(policy.private_, c.private_) << c.host;
    EXPECT_EQ(policy.endpoint_address.has_value(), c.own_address) << c.host;
  }
}

TEST(McpOAuth, RecordsReadLooselyAndWriteAllFiveMembers) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Only client_id is required. Unknown members are ignored and null stands for absent, but a
  // member of the wrong type or a negative time makes the whole record unreadable.
  const std::vector<Case> cases = {
      {R"({"client_id":"c"})", true},
      {R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,"x":1})",
       true},
      {R"({"token_response":null})", false},
      {R"({"client_id":7})", false},
      {R"({"client_id":"c","granted_scopes":"mcp"})", false},
      {R"({"client_id":"c","token_received_at":-1})", false},
      {R"({"client_id":"c","token_response":"t"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto read = read_record(*json::parse(c.text));
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      // Both readable inputs give the same text: the first has its missing members filled in, the
      // second loses its unknown "x".
      EXPECT_EQ(
          json::to_string(record_value(*read)),
          R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})");
    }
  }
}

// Keeps the record in a public member, so a test can set it before loading and inspect it
// afterwards.
class MemoryStore final : public CredentialStore {
 public:
  async::Task<Result<std::optional<CredentialRecord>>> load() override { co_return record; }
  async::Task<Result<void>> save(CredentialRecord r) override {
    record = std::move(r);
    co_return ok();
  }
  async::Task<Result<void>> clear() override {
    record.reset();
    co_return ok();
  }
  // Hands out a real lock, so code that takes it twice without releasing it would wait here as
  // well.
  async::Task<async::AsyncMutex::Guard> lock() override { co_return co_await mutex.hold(); }
  async::Task<Result<void>> refresh_rejected(const CredentialRecord&) override { co_return ok(); }
  std::optional<CredentialRecord> record;
  async::AsyncMutex mutex;
};

TEST(McpOAuth, DiscoveryKeepsToTheGuardedClientsLimits) {
  testing::OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  async::Runtime runtime;
  struct Case {
    std::string mode;
    std::string expected;
  };
  // The body limit is inclusive: 1048576 bytes pass and one more fails. In "cross" only the port
  // differs, which is enough to make another origin. In "forbidden" a loopback endpoint gives no
  // right to reach a link-local address.
  const std::vector<Case> cases = {
      {"", "ok"},
      {"big:1048576", "ok"},
      {"big:1048577", "OAuth HTTP response body exceeds 1048576 bytes"},
      {"busy", "unexpected HTTP status 503"},
      {"cross", "OAuth discovery redirect to non-same-origin URL rejected: http://127.0.0.1:" +
                    std::to_string(peer.port() + 1) + "/.well-known/oauth-protected-resource/mcp"},
      {"loop", "OAuth request exceeded 10 redirects"},
      {"forbidden", "OAuth request to `http://169.254.169.254/.well-known/oauth-authorization-server` rejected: "
                    "address not allowed for this resource"},
  };
  for (const auto& c : cases) {
    // The peer serves the whole loop, so the mode is set anew before each load; the empty mode
    // gives the normal answer.
    testing::http_get(peer.port(), "/control/set?metadata=" + c.mode);
    // A new, empty store each time keeps one case's result from reaching the next.
    auto loaded = runtime.block_on(load_credentials(std::make_shared<MemoryStore>(), peer.base() + "/mcp"));
    EXPECT_EQ(loaded ? std::string("ok") : loaded.error().message, c.expected) << c.mode;
    if (loaded) {
      ASSERT_TRUE((*loaded)->metadata());
      EXPECT_EQ((*loaded)->metadata()->issuer, peer.base());
    }
  }
}

// Tokens bound to an issuer the authorization server no longer names are dropped; a client id that
// is a client ID metadata document URL is kept, any other is forgotten with them.
TEST(McpOAuth, AChangedIssuerDropsTheTokensAndKeepsOnlyAPortableClientId) {
  testing::OAuthPeer peer;
  ASSERT_GT(peer.port(), 0) << "the OAuth test server did not start";
  async::Runtime runtime;
  const std::string current = peer.base();
  struct Case {
    std::string client_id;
    std::optional<std::string> stored_issuer;
    bool tokens_kept;
    bool client_kept;
  };
  // A record without an issuer is not bound to one, so its tokens are kept. Issuers are compared
  // as exact text. The last two ids are not portable: one is an https URL without a path, the
  // other has a path but uses http.
  const std::vector<Case> cases = {
      {"client-7", current, true, true},
      {"client-7", std::nullopt, true, true},
      {"client-7", current + "/", false, false},  // a trailing slash is another issuer
      {"https://app.example/oauth/client.json", "http://old.example", false, true},
      {"https://app.example/", "http://old.example", false, false},
      {"http://app.example/oauth/client.json", "http://old.example", false, false},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    // The token is stamped with the current time and has no expiry, so age plays no part in
    // whether it is kept.
    store->record = CredentialRecord{c.client_id, json::Object{{"access_token", "a"}, {"token_type", "Bearer"}},
                                     {"mcp"}, unix_now(), c.stored_issuer};
    auto loaded = runtime.block_on(load_credentials(store, peer.base() + "/mcp"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    const auto& client = **loaded;
    EXPECT_EQ(client.client().has_value(), c.client_kept) << c.client_id;
    if (c.client_kept) {
      EXPECT_EQ(client.client()->client_id, c.client_id);
    }
    if (c.tokens_kept) {
      // The stored issuer is left as it was, so a record that had none still has none after
      // loading.
      EXPECT_EQ(store->record->issuer, c.stored_issuer);
      EXPECT_TRUE(store->record->token_response.has_value());
      auto token = runtime.block_on((*loaded)->access_token());
      ASSERT_TRUE(token);
      EXPECT_EQ(token->view(), "a");
    } else if (c.client_kept) {
      ASSERT_TRUE(store->record.has_value());
      // The id survives alone, now tied to the current issuer. Scopes and receipt time belonged to
      // the dropped tokens and go with them.
      EXPECT_EQ(json::to_string(record_value(*store->record)),
                R"({"client_id":")" + c.client_id + R"(","token_response":null,"granted_scopes":[],)" +
                    R"("token_received_at":null,"issuer":")" + current + R"("})");
    } else {
      // With neither tokens nor a usable client id left, the store is emptied and no blank record
      // stays behind.
      EXPECT_FALSE(store->record.has_value()) << c.client_id;
    }
  }
}

}  // namespace
}  // namespace kovra::tools_mcp::oauth
