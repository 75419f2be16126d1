#pragma once
// The provider registry (the outside providers a person can use with a key of their own and the
// wire adapter of each), the model identity of a run's settings, and the client of one API key.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_model/provider_client.hpp"
#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_model::provider {

// The parsed registry document: an array of rows with "id", "name", "initials", "color", "url"
// and "adapter".
const json::Value& registry();

bool supported(std::string_view provider);

Result<ModelIdentity> model(const agent_types::settings::Settings& settings);

// The base URL an adapter's requests go to when nothing overrides it.
std::string_view default_endpoint(AdapterKind kind);
inline constexpr std::string_view kDeepSeekEndpoint = "https://api.deepseek.com/";

// One API key, and optionally one base endpoint every request then uses.
class Client {
 public:
  // The complete target of a request for `identity` under the provider id `provider`.
  ClientTarget target(std::string provider, const ModelIdentity& identity) const;

 private:
  friend Result<Client> client_for(crypto::SecretBuffer key, std::optional<std::string> endpoint);
  Client(crypto::SecretBuffer key, std::optional<std::string> endpoint)
      : key_(std::make_shared<crypto::SecretBuffer>(std::move(key))), endpoint_(std::move(endpoint)) {}
  std::shared_ptr<const crypto::SecretBuffer> key_;
  std::optional<std::string> endpoint_;
};

// A plain-http endpoint is accepted only on a loopback address: a key sent in clear over a
// network is refused.
Result<Client> client_for(crypto::SecretBuffer key, std::optional<std::string> endpoint);

}  // namespace kovra::agent_model::provider
