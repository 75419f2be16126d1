// The connection summaries of the settings page.

#include "kovra/runtime/studios/connection_summaries.hpp"

#include <boost/url/parse.hpp>

#include "kovra/runtime/studios/localized_json.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;

// Yields JSON null for text that isn't an absolute URI or has no authority. The port and any user
// information are left out: host id.example with port 8443 gives id.example.
json::Value host_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return nullptr;
  return json::Value(std::string(parsed->encoded_host()));
}

json::Array texts(const std::vector<std::string>& values) {
  json::Array out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

}  // namespace

// The result follows the order of the declarations. A configured row whose key is no longer
// declared produces no summary.
json::Array connection_summaries(const std::vector<sc::ConnectionDecl>& declared,
                                 const std::map<std::string, std::string>& configured) {
  json::Array out;
  for (const auto& connection : declared) {
    // The presence of a row is what counts as configured; the row's text is passed on unchanged as
    // configured_at.
    const auto row = configured.find(connection.key());
    json::Object summary;
    summary["key"] = connection.key();
    summary["kind"] = connection.kind_name();
    summary["title"] = localized_json(connection.title());
    // The description is a member of each connection alternative, so it is read through a visitor;
    // an undeclared one becomes null.
    std::visit(
        [&](const auto& c) { summary["description"] = c.description ? localized_json(*c.description) : nullptr; },
        connection.value);
    summary["hosts"] = texts(connection.hosts());
    summary["configured"] = row != configured.end();
    summary["configured_at"] = row != configured.end() ? json::Value(row->second) : json::Value(nullptr);
    // These five members exist only on OAuth summaries. For other kinds they are absent, not null.
    if (const auto* oauth = std::get_if<sc::Oauth2Connection>(&connection.value)) {
      summary["authorization_host"] = host_of(oauth->authorization_url);
      summary["token_host"] = host_of(oauth->token_url);
      summary["client"] = sc::oauth_client_name(oauth->client);
      summary["scopes"] = texts(oauth->scopes);
      summary["redirect_uri"] = kOauthRedirectUri;
    }
    out.emplace_back(std::move(summary));
  }
  return out;
}

}  // namespace kovra::runtime::studios
