// The authorization client: loading a connection's credentials (with the issuer binding),
// preparing a sign-in, the code exchange and keeping the access token fresh.

#include <array>
#include <mutex>

#include <boost/url/parse.hpp>

#include "kovra/base/address_class.hpp"
#include "endpoint_url.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/tools_mcp/config.hpp"
#include "kovra/tools_mcp/oauth.hpp"
#include "oauth_discovery.hpp"
#include "oauth_http.hpp"

namespace kovra::tools_mcp::oauth {

using hosts::AddressClass;
using hosts::comparable_name;
using hosts::literal_class;

namespace {

// Signs a connection in with OAuth and keeps its access token usable. Loading discovers the
// server's metadata, then takes up stored credentials if their issuer still matches. A sign-in is
// prepared by building the authorization address and remembering the verifier under its state; the
// exchange looks that state up and trades the code for tokens. Later calls ask for the access
// token, which is refreshed under the store's lock when it nears its end. The metadata and client
// setup must be in place before an exchange or a refresh, and new tokens are both kept in memory
// and saved.
std::mutex warning_lock;
WarningSink warning_sink;

void warn(std::string_view message, json::Object fields) {
  WarningSink sink;
  {
    std::lock_guard guard(warning_lock);
    // The sink is copied and called without the lock, so it may itself replace the sink and a slow
    // one does not hold up others.
    sink = warning_sink;
  }
  if (sink) sink(message, std::move(fields));
}

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, read as four groups of six from the top. The bytes 1, 2, 3 give
  // 0x010203, whose groups 0, 16, 8 and 3 become "AQID".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left over gives two characters, two give three, and no padding is added: 32 bytes
  // make 40 characters from ten full groups and three from the last two bytes, 43 in all.
  if (bytes.size() - i == 1) {
    const unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

Result<std::string> random_text(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  KOVRA_TRY_VOID(crypto::random_bytes(raw));
  auto text = base64url(raw);
  // The raw bytes are as secret as the text made from them, so they are cleared before the buffer
  // is freed.
  crypto::cleanse(raw.data(), raw.size());
  return text;
}

// A client ID metadata document URL: https, a host, and a path of its own.
bool portable_client_id(std::string_view id) {
  auto url = boost::urls::parse_absolute_uri(id);
  // An id that is not an absolute address, as a registered one usually is, fails here and counts
  // as bound to its issuer.
  if (!url || url->scheme() != "https" || url->encoded_host().empty()) return false;
  const auto path = url->encoded_path();
  return !path.empty() && path != "/";
}

bool lists(const std::vector<std::string>& values, std::string_view wanted) {
  // An empty list counts as containing the value, so only a server that lists other values is
  // turned down.
  return values.empty() || std::find(values.begin(), values.end(), wanted) != values.end();
}

// A token endpoint's answer as a token response; the body is wiped once read.
Result<json::Object> token_response(HttpAnswer& answer) {
  auto parsed = json::parse(answer.body);
  // Wiped before the checks, so that every early return below leaves no tokens in the answer.
  crypto::wipe(answer.body);
  if (answer.status != 200) {
    return oauth_error("token request refused with HTTP status " + std::to_string(answer.status));
  }
  if (!parsed || !parsed->is_object()) return oauth_error("token response unreadable");
  auto& object = parsed->as_object();
  // Both members must be present as text, which lets later code rely on an access token being
  // there.
  if (!text_member(object, "access_token") || !text_member(object, "token_type")) {
    return oauth_error("token response unreadable");
  }
  return std::move(object);
}

std::vector<std::string> scopes_of(const json::Object& response) {
  std::vector<std::string> out;
  const auto scope = text_member(response, "scope");
  if (!scope) return out;
  std::size_t start = 0;
  while (start < scope->size()) {
    const auto end = scope->find(' ', start);
    const auto piece = scope->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Repeated blanks leave empty pieces, which are skipped: "read  write" gives "read" and
    // "write".
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

HttpCall token_call(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpCall call;
  call.method = "POST";
  call.url = endpoint;
  call.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  call.headers.push_back({"Accept", "application/json"});
  // The fields are encoded into the body, so the caller may wipe its own copies as soon as the
  // call is built.
  call.body = form_encode(fields);
  return call;
}

void wipe_fields(std::vector<std::pair<std::string, std::string>>& fields) {
  for (auto& [name, value] : fields) crypto::wipe(value);
}

// The issuer binding of a loaded record that holds tokens.
async::Task<Result<void>> bind_issuer(AuthorizationClient& client, CredentialRecord record) {
  const auto& current = client.metadata() ? client.metadata()->issuer : std::nullopt;
  // Tokens are dropped only on a proven change. When either side names no issuer there is nothing
  // to compare, and the record is taken as it is.
  if (!record.issuer || !current || *record.issuer == *current) {
    client.configure(ClientSetup{record.client_id, std::nullopt, ""});
    client.adopt(record);
    co_return ok();
  }
  // The fields are moved into whichever warning is sent; each branch below uses them once.
  json::Object fields{{"stored_issuer", *record.issuer}, {"current_issuer", *current}};
  if (portable_client_id(record.client_id)) {
    warn("authorization server issuer changed; discarding tokens but keeping portable CIMD client ID",
         std::move(fields));
    // Only the client id survives, now bound to the new issuer. The tokens came from the old one
    // and must not be sent to the new server.
    CredentialRecord kept{record.client_id, std::nullopt, {}, std::nullopt, *current};
    auto saving = client.store().save(std::move(kept));
    KOVRA_CO_TRY_VOID(co_await std::move(saving));
    client.configure(ClientSetup{record.client_id, std::nullopt, ""});
    co_return ok();
  }
  warn("authorization server issuer changed; clearing stored credentials bound to the previous issuer",
       std::move(fields));
  // An id registered with the old issuer means nothing to the new one, so the whole record goes
  // and the client stays unconfigured until the next sign-in.
  auto clearing = client.store().clear();
  co_return co_await std::move(clearing);
}

// Registers a public client for this redirect address. The metadata must already be set, as it is
// read without a check; prepare_authorization makes sure of that first.
async::Task<Result<ClientSetup>> register_client(AuthorizationClient& client, const std::string& redirect_uri) {
  const auto& metadata = *client.metadata();
  if (!metadata.registration_endpoint) co_return oauth_error("no registration endpoint");
  json::Object body;
  body["client_name"] = "MCP Desktop client";
  body["redirect_uris"] = json::Array{json::Value(redirect_uri)};
  body["grant_types"] = json::Array{json::Value("authorization_code"), json::Value("refresh_token")};
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = json::Array{json::Value("code")};
  body["application_type"] = "native";
  HttpCall call;
  call.method = "POST";
  call.url = *metadata.registration_endpoint;
  call.headers.push_back({"Content-Type", "application/json"});
  call.headers.push_back({"Accept", "application/json"});
  call.body = json::to_string(json::Value(std::move(body)));
  auto sending = fetch(client.policy(), std::move(call), Redirects::registration);
  KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(sending));
  auto parsed = json::parse(answer.body);
  crypto::wipe(answer.body);
  // Any 2xx is accepted here, unlike the token endpoint, where only 200 counts.
  if (answer.status < 200 || answer.status > 299) co_return oauth_error("registration refused");
  if (!parsed || !parsed->is_object()) co_return oauth_error("registration response unreadable");
  const auto id = text_member(parsed->as_object(), "client_id");
  if (!id || id->empty()) co_return oauth_error("registration response unreadable");
  ClientSetup setup{*id, std::nullopt, redirect_uri};
  // The server may issue a secret although none was asked for. It is kept for the code exchange,
  // and the plain copy is wiped.
  if (auto secret = text_member(parsed->as_object(), "client_secret"); secret && !secret->empty()) {
    setup.client_secret = crypto::SecretBuffer(*secret);
    crypto::wipe(*secret);
  }
  co_return setup;
}

}  // namespace

void set_warning_sink(WarningSink sink) {
  std::lock_guard guard(warning_lock);
  warning_sink = std::move(sink);
}

AddressPolicy address_policy(std::string_view endpoint_host) {
  AddressPolicy policy;
  // A literal address is recorded along with its class. For a name only the loopback flag can be
  // set, so an ordinary public name leaves both flags off.
  if (auto kind = literal_class(endpoint_host)) {
    policy.endpoint_address = std::string(endpoint_host);
    policy.loopback = *kind == AddressClass::loopback;
    policy.private_ = *kind == AddressClass::private_;
    return policy;
  }
  const std::string name = comparable_name(endpoint_host);
  // The comparable form is used, not the text as given. Names under localhost count too, such as
  // "app.localhost".
  policy.loopback = name == "localhost" || name.ends_with(".localhost");
  return policy;
}

AuthorizationClient::AuthorizationClient(std::string endpoint, AddressPolicy policy,
                                         std::shared_ptr<CredentialStore> store)
    : endpoint_(std::move(endpoint)), policy_(std::move(policy)), store_(std::move(store)) {}

void AuthorizationClient::adopt(const CredentialRecord& record) {
  // A record without tokens changes nothing, so a token already held stays.
  if (!record.token_response) return;
  token_ = Token{*record.token_response, record.token_received_at};
}

void AuthorizationClient::remember(std::string state, PendingAuthorization pending) {
  // Each state has one pending sign-in; remembering the same state again replaces the earlier one.
  pending_.insert_or_assign(std::move(state), std::move(pending));
}

bool AuthorizationClient::fresh(const Token& token) const {
  const auto* expires = token.response.if_contains("expires_in");
  // With no lifetime or no time of receipt the age cannot be judged, and the token is used until
  // the server refuses it.
  if (expires == nullptr || !expires->is_number() || !token.received_at) return true;
  std::error_code ignored;
  const auto lifetime = expires->to_number<double>(ignored);
  // Received at 1000 with a lifetime of 3600, a token has 600 seconds left at 4000. It is fresh if
  // that covers the margin.
  const double left = static_cast<double>(*token.received_at) + lifetime - static_cast<double>(unix_now());
  return std::max(left, 0.0) >= static_cast<double>(kFreshMargin.count());
}

crypto::SecretBuffer AuthorizationClient::bearer_of(const Token& token) {
  const auto* access = token.response.if_contains("access_token");
  if (access == nullptr || !access->is_string()) return {};
  return crypto::SecretBuffer(std::string_view(access->as_string()));
}

async::Task<Result<crypto::SecretBuffer>> AuthorizationClient::access_token() {
  if (!token_) co_return oauth_error("authorization required");
  if (fresh(*token_)) co_return bearer_of(*token_);
  auto refreshing = refresh();
  co_return co_await std::move(refreshing);
}

// A token must already be held, since it is read below without a check; access_token tests for it
// before coming here.
async::Task<Result<crypto::SecretBuffer>> AuthorizationClient::refresh() {
  auto locking = store_->lock();
  // The lock is held until this coroutine ends, so loading, refreshing and saving are one step for
  // others that use the same store.
  auto held = co_await std::move(locking);
  auto loading = store_->load();
  KOVRA_CO_TRY(auto stored, co_await std::move(loading));
  if (!client_ || !metadata_) co_return oauth_error("authorization required");
  // Another client id in the store means someone signed in anew; refreshing with our old token
  // would overwrite that record.
  if (stored && stored->client_id != client_->client_id) {
    warn("stored credentials belong to a different client; reauthorization required", {});
    co_return oauth_error("authorization required");
  }
  if (stored && stored->issuer && metadata_->issuer && *stored->issuer != *metadata_->issuer) {
    co_return oauth_error("authorization required");
  }
  if (stored && stored->token_response) {
    Token theirs{*stored->token_response, stored->token_received_at};
    // Another holder of the store may have refreshed while this one waited for the lock, and its
    // token is then taken without a request. The same access token is not accepted as news, since
    // that is the one being replaced.
    if (fresh(theirs) && bearer_of(theirs).view() != bearer_of(*token_).view()) {
      token_ = std::move(theirs);
      co_return bearer_of(*token_);
    }
  }
  // The refresh token comes from memory, not from the stored record.
  const auto refresh_token = text_member(token_->response, "refresh_token");
  if (!refresh_token) co_return oauth_error("authorization required");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "refresh_token"}, {"refresh_token", *refresh_token}, {"client_id", client_->client_id},
      {"resource", endpoint_}};
  auto call = token_call(metadata_->token_endpoint, fields);
  wipe_fields(fields);
  auto sending = fetch(policy_, std::move(call), Redirects::none);
  KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(sending));
  if (answer.status == 400) {
    auto parsed = json::parse(answer.body);
    // Only invalid_grant says that the refresh token itself is dead. Other 400 answers leave the
    // store alone, though the caller gets the same error.
    const bool rejected = parsed && parsed->is_object() && text_member(parsed->as_object(), "error") == "invalid_grant";
    if (rejected && stored) {
      auto telling = store_->refresh_rejected(*stored);
      // A failure to record the rejection is only reported; the refresh has failed either way.
      if (auto told = co_await std::move(telling); !told) warn("Failed to handle rejected refresh token", {});
    }
    co_return oauth_error("refresh token refused");
  }
  KOVRA_CO_TRY(json::Object response, token_response(answer));
  // A server may leave the refresh token out when it stays valid. Without this line the saved
  // record would lose it, and the next refresh would demand a new sign-in.
  if (!response.contains("refresh_token")) response["refresh_token"] = *refresh_token;
  const auto now = unix_now();
  auto scopes = scopes_of(response);
  // A response without scopes means they did not change, so the earlier ones are carried over.
  if (scopes.empty() && stored) scopes = stored->granted_scopes;
  // The record copies the response before the next line moves it into the token.
  CredentialRecord record{client_->client_id, response, std::move(scopes), now, metadata_->issuer};
  token_ = Token{std::move(response), now};
  auto saving = store_->save(std::move(record));
  KOVRA_CO_TRY_VOID(co_await std::move(saving));
  co_return bearer_of(*token_);
}

async::Task<Result<void>> AuthorizationClient::exchange(std::string code, std::string state,
                                                        std::optional<std::string> iss) {
  if (!client_ || !metadata_) co_return oauth_error("OAuth client not configured");
  auto it = pending_.find(state);
  if (it == pending_.end()) co_return oauth_error("Authorization state not found");
  const auto& pending = it->second;
  // With a recorded issuer, a different one in the callback is refused, and a missing one only if
  // the server announced that it sends it. Without a recorded issuer, a callback that has one or
  // should have one cannot be checked and is refused.
  if (pending.expected_issuer) {
    if (iss && *iss != *pending.expected_issuer) co_return oauth_error("authorization issuer mismatch");
    if (!iss && pending.iss_parameter_supported) co_return oauth_error("authorization issuer missing");
  } else if (iss || pending.iss_parameter_supported) {
    co_return oauth_error("Authorization callback issuer cannot be validated because expected issuer was not recorded");
  }
  // The verifier is moved out before the entry is erased, as erasing destroys it. The entry goes
  // before the request is sent, so a state reaches the token endpoint once at most, even if the
  // request fails.
  auto verifier = std::move(it->second.verifier);
  pending_.erase(it);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"code", code},
      {"redirect_uri", client_->redirect_uri},  {"client_id", client_->client_id},
      {"code_verifier", std::string(verifier.view())}, {"resource", endpoint_}};
  if (client_->client_secret) fields.emplace_back("client_secret", std::string(client_->client_secret->view()));
  auto call = token_call(metadata_->token_endpoint, fields);
  wipe_fields(fields);
  crypto::wipe(code);
  auto sending = fetch(policy_, std::move(call), Redirects::none);
  KOVRA_CO_TRY(HttpAnswer answer, co_await std::move(sending));
  KOVRA_CO_TRY(json::Object response, token_response(answer));
  const auto now = unix_now();
  CredentialRecord record{client_->client_id, response, scopes_of(response), now, metadata_->issuer};
  token_ = Token{std::move(response), now};
  auto saving = store_->save(std::move(record));
  // A failed save is the result of the exchange, although the new token is already held in memory.
  co_return co_await std::move(saving);
}

async::Task<Result<std::shared_ptr<AuthorizationClient>>> load_credentials(std::shared_ptr<CredentialStore> store,
                                                                           std::string endpoint) {
  KOVRA_CO_TRY_VOID(validate_endpoint(endpoint));
  KOVRA_CO_TRY(const auto url, parse_endpoint_url(endpoint));
  if (!url.host || url.host->empty()) co_return oauth_error("OAuth endpoint has no host");
  // The policy is derived from the endpoint's host and governs the requests that follow, discovery
  // included.
  auto client = std::make_shared<AuthorizationClient>(endpoint, address_policy(*url.host), std::move(store));
  auto discovering = discover(endpoint, client->policy());
  KOVRA_CO_TRY(auto metadata, co_await std::move(discovering));
  // Set before the record is bound, because the binding compares the stored issuer with this
  // metadata.
  client->set_metadata(std::move(metadata));
  auto loading = client->store().load();
  KOVRA_CO_TRY(auto record, co_await std::move(loading));
  // No tokens stored is not an error: the client is returned without a setup, ready for a sign-in.
  if (!record || !record->token_response) co_return client;
  auto binding = bind_issuer(*client, std::move(*record));
  KOVRA_CO_TRY_VOID(co_await std::move(binding));
  co_return client;
}

async::Task<Result<std::string>> prepare_authorization(std::shared_ptr<AuthorizationClient> client,
                                                       std::string redirect_uri, std::vector<std::string> scopes,
                                                       std::optional<std::string> client_id) {
  auto redirect = boost::urls::parse_absolute_uri(redirect_uri);
  if (!redirect) co_return oauth_error(redirect.error().message());
  const auto host = redirect->encoded_host();
  // The callback has to be a literal loopback address over http; "localhost" is refused, since a
  // name could resolve elsewhere.
  if (redirect->scheme() != "http" || (host != "127.0.0.1" && host != "[::1]")) {
    co_return Error::coded("mcp_callback_invalid");
  }
  if (!client->metadata()) co_return oauth_error("no authorization server metadata");
  const auto& metadata = *client->metadata();
  // Checked before registering, so that no client is created at a server that cannot complete the
  // sign-in.
  if (!lists(metadata.response_types, "code") || !lists(metadata.code_challenge_methods, "S256")) {
    co_return oauth_error("authorization server does not offer code with S256");
  }
  ClientSetup setup{client_id.value_or(""), std::nullopt, redirect_uri};
  // A given client id is used as it is, with no secret; otherwise one is registered for this
  // redirect address.
  if (!client_id) {
    auto registering = register_client(*client, redirect_uri);
    KOVRA_CO_TRY(setup, co_await std::move(registering));
  }
  // The setup must be in place before the query is built, which reads the client id back from it,
  // and for the exchange later.
  client->configure(std::move(setup));
  // 32 random bytes give a verifier of 43 characters, the least that PKCE allows; 16 bytes give a
  // state of 22.
  KOVRA_CO_TRY(std::string verifier, random_text(32));
  KOVRA_CO_TRY(const std::string state, random_text(16));
  Sha256 digest;
  // The hash is taken over the verifier's text, not its raw bytes, because the server hashes the
  // text it receives in the exchange.
  digest.update(verifier);
  const auto challenge_bytes = digest.finish();
  const std::string challenge = base64url(challenge_bytes);
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},         {"client_id", client->client()->client_id},
      {"redirect_uri", redirect_uri},    {"code_challenge", challenge},
      {"code_challenge_method", "S256"}, {"state", state},
      {"resource", client->endpoint()}};
  // With no scopes the parameter is left out altogether and not sent empty.
  if (!scopes.empty()) {
    std::string joined;
    for (const auto& scope : scopes) joined += (joined.empty() ? "" : " ") + scope;
    query.emplace_back("scope", joined);
  }
  const auto& authorize = metadata.authorization_endpoint;
  // The endpoint may already carry a query, which is then extended with "&" so that its own
  // parameters survive.
  std::string url = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
  // Remembered before the address is handed out, so the callback cannot arrive ahead of its entry.
  // The issuer is stored as it is now, for the exchange to compare with.
  client->remember(state, PendingAuthorization{crypto::SecretBuffer(verifier), metadata.issuer,
                                               metadata.iss_parameter_supported});
  crypto::wipe(verifier);
  co_return url;
}

}  // namespace kovra::tools_mcp::oauth
