// The schema definitions of connections, their secret's place and the OAuth client kinds.

#include "kovra/studio_contract/connections.hpp"
#include "kovra/studio_contract/entry_checks.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Builds JSON Schema definitions as plain values out of small helpers that each return a fresh
// object. A connection is a `oneOf` of two closed alternatives told apart by the constant `kind`,
// and a secret's place is a `oneOf` of two single-member objects told apart by the member's name.
// The connection definition points at the other two by name through `schema::ref`, so those names
// have to stay the ones the definitions are published under. Member names and the required lists
// here must agree with the tables the connection reader uses, since both describe the same JSON.
json::Value connection_hosts(std::string_view description) {
  json::Value hosts = json::Object{{"type", "array"}, {"items", schema::string_type()}};
  check_items(hosts, host_name_check);
  auto& o = hosts.as_object();
  o["description"] = description;
  o["minItems"] = 1;
  o["maxItems"] = 8;
  o["uniqueItems"] = true;
  return hosts;
}

// Takes a copy of the plain string schema and adds the pattern to it. JSON Schema patterns match
// anywhere in a text, so callers anchor theirs with `^` and `$`; without the anchors a valid
// fragment inside a longer text would pass.
json::Value patterned_string(std::string_view pattern) {
  json::Object o = schema::string_type().as_object();
  o["pattern"] = pattern;
  return o;
}

json::Value https_url() {
  json::Object o = schema::string_type().as_object();
  o["maxLength"] = 2048;
  o["pattern"] = "^https://[^\\s]+$";
  return o;
}

// A string with one permitted value. This is what keeps the alternatives of a `oneOf` apart: an
// object whose `kind` is `oauth2` can never also match the `api_key` alternative.
json::Value tag(std::string_view kind) {
  json::Object o = schema::string_type().as_object();
  o["const"] = kind;
  return o;
}

json::Value api_key_alternative() {
  json::Object p;
  // One lowercase letter, then up to 31 more letters, digits or underscores, so 1 to 32
  // characters: `mail_2` passes, `2mail` and `Mail` do not. The other alternative repeats this
  // pattern, and the two should change together.
  p["key"] = patterned_string("^[a-z][a-z0-9_]{0,31}$");
  p["title"] = schema::described(localized(), "The service's name, shown where the person enters the key.");
  p["description"] =
      schema::described(localized_description(), "Where to find the key, or what the Studio does with the service.");
  p["hosts"] = connection_hosts("Exact host names (lowercase) the key may be sent to.");
  p["inject"] = schema::described(schema::ref("StudioConnectionInject"), "How the key goes into each request.");
  p["kind"] = tag("api_key");
  return schema::described(schema::object_schema(std::move(p), {"kind", "key", "title", "hosts", "inject"}),
                           "A key the person copies from the service, sent with every request.");
}

json::Value oauth2_alternative() {
  json::Object p;
  p["key"] = patterned_string("^[a-z][a-z0-9_]{0,31}$");
  p["title"] = localized();
  p["description"] = localized_description();
  p["hosts"] = connection_hosts("Exact host names (lowercase) the access token may be sent to.");
  p["client"] = schema::described(schema::ref("StudioOauthClient"), "Who registered the app with the service.");
  // The length limits apply to strings only, so null passes as well as a text of 1 to 512
  // characters. The member is also left out of the required list below.
  json::Object client_id = schema::nullable_type("string").as_object();
  client_id["description"] = "The public app's id (with `client: \"public\"` only).";
  client_id["minLength"] = 1;
  client_id["maxLength"] = 512;
  p["client_id"] = std::move(client_id);
  p["authorization_url"] = https_url();
  p["token_url"] = https_url();
  json::Value scopes = json::Object{{"type", "array"}, {"items", schema::string_type()}};
  check_items(scopes, scope_token_check);
  scopes.as_object()["maxItems"] = 32;
  p["scopes"] = std::move(scopes);
  // An open map rather than a record: no member names are fixed, and `additionalProperties`
  // demands that whatever is given has a string value, so a number such as `1` has to be written
  // as `"1"`.
  json::Object params;
  params["type"] = "object";
  params["additionalProperties"] = schema::string_type();
  params["description"] =
      "More parameters of the sign-in address the service needs (for\n"
      "example `access_type: offline`). The protocol's own are set by Desktop.";
  p["authorization_params"] = std::move(params);
  p["kind"] = tag("oauth2");
  return schema::described(schema::object_schema(std::move(p), {"kind", "key", "title", "hosts", "client",
                                                                "authorization_url", "token_url"}),
                           "An account the person signs in to in their browser (OAuth 2.0 with\n"
                           "PKCE). Desktop keeps the tokens, refreshes them and sends the access\n"
                           "token as `Authorization: Bearer`. The app's secret is never in the\n"
                           "package: `public` apps need none, and with `user` the person enters\n"
                           "their own app's id (and secret, if the service requires one).");
}

// One form of Inject: {"<form>": {record}}.
json::Value inject_form(std::string_view form, json::Object record_properties) {
  json::Object record;
  record["type"] = "object";
  record["additionalProperties"] = false;
  record["properties"] = std::move(record_properties);
  record["required"] = schema::names({"name"});
  json::Object properties;
  properties[form] = std::move(record);
  json::Object o;
  o["type"] = "object";
  o["properties"] = std::move(properties);
  o["required"] = json::Array{json::Value(form)};
  o["additionalProperties"] = false;
  return o;
}

json::Value client_kind(std::string_view value, std::string_view description) {
  json::Object o = schema::string_type().as_object();
  o["const"] = value;
  o["description"] = description;
  return o;
}

}  // namespace

json::Value ConnectionDecl::json_schema() {
  json::Object o;
  o["oneOf"] = json::Array{api_key_alternative(), oauth2_alternative()};
  o["description"] = "One outside service. Its secret is sent only to its `hosts`, over HTTPS.";
  return o;
}

json::Value Inject::json_schema() {
  json::Object header;
  // Narrower than the query name below: no underscore or dot, and no leading hyphen. `X-Api-Key`
  // fits both forms, `api_key` only the query one. Each allows at most 64 characters.
  header["name"] = patterned_string("^[A-Za-z0-9][A-Za-z0-9-]{0,63}$");
  json::Object prefix = schema::nullable_type("string").as_object();
  prefix["maxLength"] = 32;
  header["prefix"] = std::move(prefix);
  json::Object query;
  query["name"] = patterned_string("^[A-Za-z0-9_.-]{1,64}$");
  json::Object o;
  o["oneOf"] = json::Array{
      schema::described(inject_form("header", std::move(header)),
                        "The header's whole value is the secret, or `prefix` then the secret (`\"Bearer \"`)."),
      inject_form("query", std::move(query)),
  };
  o["description"] = "Where a connection's secret goes in a request: a header, or a query parameter.";
  return o;
}

json::Value oauth_client_schema() {
  json::Object o;
  o["oneOf"] = json::Array{
      client_kind("public", "The Studio's author registered a public app (no secret); its id is in the manifest."),
      client_kind("user", "The person registers their own app and enters its id (and secret) in Desktop."),
  };
  return o;
}

}  // namespace kovra::studio_contract
