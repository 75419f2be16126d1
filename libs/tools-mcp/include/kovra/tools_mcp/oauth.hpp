#pragma once
// OAuth for streamable-HTTP MCP servers: the credentials kept per connection, the store they live
// in (the app's vault, behind an interface), and the authorization client that discovers a
// server's authorization server, registers a client, builds the sign-in URL with PKCE, exchanges
// the code for tokens and keeps them fresh. Every OAuth request goes through a guarded HTTP client
// (time-out, body cap, redirect rules, an address policy derived from the endpoint). Tokens live in
// wiped memory and are never written to a log or an error text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_mcp::oauth {

// What one connection keeps: the client id, the token response as the server sent it, the granted
// scopes, when the tokens arrived (Unix seconds) and which issuer they are bound to.
struct CredentialRecord {
  std::string client_id;
  std::optional<json::Object> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;
  std::optional<std::string> issuer;
};

// The stored form: the five members in a fixed order, nulls written out.
json::Value record_value(const CredentialRecord& record);
// `client_id` required; missing optional members read as null or empty; wrong types refuse.
Result<CredentialRecord> read_record(const json::Value& value);

// Where a connection's record is kept. Failures are plain texts (the store's own codes).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual async::Task<Result<std::optional<CredentialRecord>>> load() = 0;
  virtual async::Task<Result<void>> save(CredentialRecord record) = 0;
  virtual async::Task<Result<void>> clear() = 0;
  // Serialises refreshes: held from before the stored record is read until the new one is saved.
  virtual async::Task<async::AsyncMutex::Guard> lock() = 0;
  // Told when the server refused the refresh token.
  virtual async::Task<Result<void>> refresh_rejected(const CredentialRecord& record) = 0;
};

// The authorization server's metadata (RFC 8414) as far as a sign-in needs it.
struct ServerMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> response_types;
  std::vector<std::string> code_challenge_methods;
  bool iss_parameter_supported = false;
};

// Which addresses the OAuth requests of one connection may reach, derived from its endpoint.
struct AddressPolicy {
  std::optional<std::string> endpoint_address;  // the endpoint's own IP literal, normalised
  bool loopback = false;                        // loopback addresses permitted
  bool private_ = false;                        // private addresses permitted
};
AddressPolicy address_policy(std::string_view endpoint_host);

// A sign-in started and not yet completed, under its `state`.
struct PendingAuthorization {
  crypto::SecretBuffer verifier;
  std::optional<std::string> expected_issuer;
  bool iss_parameter_supported = false;
};

struct ClientSetup {
  std::string client_id;
  std::optional<crypto::SecretBuffer> client_secret;
  std::string redirect_uri;
};

inline constexpr auto kFreshMargin = std::chrono::seconds(30);
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);

// Everything one connection needs for OAuth.
class AuthorizationClient {
 public:
  AuthorizationClient(std::string endpoint, AddressPolicy policy, std::shared_ptr<CredentialStore> store);

  const std::string& endpoint() const { return endpoint_; }
  const AddressPolicy& policy() const { return policy_; }
  CredentialStore& store() { return *store_; }
  const std::optional<ServerMetadata>& metadata() const { return metadata_; }
  void set_metadata(ServerMetadata metadata) { metadata_ = std::move(metadata); }
  const std::optional<ClientSetup>& client() const { return client_; }
  void configure(ClientSetup setup) { client_ = std::move(setup); }

  // The token the record holds, as the current one.
  void adopt(const CredentialRecord& record);

  // Records a pending sign-in; the callback's exchange consumes it.
  void remember(std::string state, PendingAuthorization pending);

  // An access token for the next request: the current one while it has 30 seconds or more left,
  // else one refreshed (or taken over from the store when another holder refreshed it). Fails
  // when a new sign-in is required.
  async::Task<Result<crypto::SecretBuffer>> access_token();

  // The code of the callback for tokens, checked against the pending sign-in under `state`
  // (RFC 9207 issuer, PKCE verifier); the new record is saved through the store.
  async::Task<Result<void>> exchange(std::string code, std::string state, std::optional<std::string> iss);

 private:
  struct Token {
    json::Object response;  // holds the access and refresh tokens: wiped when replaced
    std::optional<std::uint64_t> received_at;
  };
  bool fresh(const Token& token) const;
  async::Task<Result<crypto::SecretBuffer>> refresh();
  static crypto::SecretBuffer bearer_of(const Token& token);

  std::string endpoint_;
  AddressPolicy policy_;
  std::shared_ptr<CredentialStore> store_;
  std::optional<ServerMetadata> metadata_;
  std::optional<ClientSetup> client_;
  std::map<std::string, PendingAuthorization> pending_;
  std::optional<Token> token_;
};

// Checks the endpoint, builds the client with `store`, discovers the metadata and loads the stored
// record, dropping tokens bound to an issuer that has changed.
async::Task<Result<std::shared_ptr<AuthorizationClient>>> load_credentials(std::shared_ptr<CredentialStore> store,
                                                                           std::string endpoint);

// Registers a client (unless `client_id` is given), configures it and answers the authorization
// URL: PKCE S256, a random state, the resource, and the pending sign-in recorded.
async::Task<Result<std::string>> prepare_authorization(std::shared_ptr<AuthorizationClient> client,
                                                       std::string redirect_uri, std::vector<std::string> scopes,
                                                       std::optional<std::string> client_id);

// The current Unix time in seconds.
std::uint64_t unix_now();

// Where the OAuth client's warnings go (issuer changes, rejected refreshes): a message and its
// fields, never a token. The runtime points it at its log; unset, warnings are dropped.
using WarningSink = std::function<void(std::string_view message, json::Object fields)>;
void set_warning_sink(WarningSink sink);

}  // namespace kovra::tools_mcp::oauth
