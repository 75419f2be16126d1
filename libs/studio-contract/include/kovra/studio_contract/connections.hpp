#pragma once
// The outside services a Studio's core calls with a secret the person provides (an API key, or an
// OAuth 2.0 sign-in), where that secret goes on a request, and which host names may receive it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::studio_contract {

struct InjectHeader {
  std::string name;
  std::optional<std::string> prefix;
  bool operator==(const InjectHeader&) const = default;
};
struct InjectQuery {
  std::string name;
  bool operator==(const InjectQuery&) const = default;
};

// Where a key goes in a request: a header (its whole value, or `prefix` then the key) or a query
// parameter. Externally tagged in JSON: {"header":{...}} or {"query":{...}}.
struct Inject {
  using Header = InjectHeader;
  using Query = InjectQuery;

  std::variant<Header, Query> value;

  static Result<Inject> from_value(const json::Value& value);
  static Result<Inject> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioConnectionInject
  bool operator==(const Inject&) const = default;
};

// Who registered the OAuth app: the Studio's author (a public app, its id in the manifest) or the
// person (their own app, its id and secret entered in the desktop app).
enum class StudioOauthClient : std::uint8_t { public_app, user };  // "public", "user"

std::string_view oauth_client_name(StudioOauthClient client);

// The two kinds of connection.
struct ApiKeyConnection {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  std::vector<std::string> hosts;
  Inject inject;
  bool operator==(const ApiKeyConnection&) const = default;
};
struct Oauth2Connection {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  std::vector<std::string> hosts;
  StudioOauthClient client = StudioOauthClient::public_app;
  std::optional<std::string> client_id;
  std::string authorization_url;
  std::string token_url;
  std::vector<std::string> scopes;
  std::map<std::string, std::string> authorization_params;  // ascending byte order of names
  bool operator==(const Oauth2Connection&) const = default;
};

// One outside service, tagged on `kind`: "api_key" or "oauth2".
struct ConnectionDecl {
  using ApiKey = ApiKeyConnection;
  using Oauth2 = Oauth2Connection;

  std::variant<ApiKey, Oauth2> value;

  const std::string& key() const;
  const LocalizedText& title() const;
  const std::vector<std::string>& hosts() const;
  // The tag: "api_key" or "oauth2".
  std::string_view kind_name() const;

  static Result<ConnectionDecl> from_value(const json::Value& value);
  static Result<ConnectionDecl> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioConnection
  bool operator==(const ConnectionDecl&) const = default;
};

// Definition StudioOauthClient.
json::Value oauth_client_schema();

// Where the connection's secret is put on an outgoing request: an API key's `inject`; for OAuth 2.0
// the header "Authorization" with the prefix "Bearer ".
Inject inject_target(const ConnectionDecl& connection);

// True for a public domain name: it holds a ".", is no IPv4 or IPv6 literal, its last label holds an
// ASCII letter and is none of lan, home, local, internal, localhost, localdomain. The name alone is
// judged; what it resolves to is the outside-service client's to check.
bool is_public_host(std::string_view host);

}  // namespace kovra::studio_contract
