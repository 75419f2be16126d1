// The runtime's credentials as the model port reads them.

#include "kovra/runtime/model_port/service_credentials.hpp"

namespace kovra::runtime::model_port {
namespace {

class ServiceCredentials final : public PortCredentials {
 public:
  explicit ServiceCredentials(const services::Credentials& credentials) : credentials_(credentials) {}

  // The managed service has no key of its own: while its session lasts, the session's token
  // stands in for one.
  std::optional<crypto::SecretBuffer> api_key(std::string_view provider) const override {
    if (provider != kManagedProvider) return credentials_.api_key(provider);
    auto session = credentials_.managed_session();
    if (!session) return std::nullopt;
    return std::move(session->token);
  }
  std::uint64_t revision() const override { return credentials_.revision(); }
  std::optional<services::ManagedSession> managed_session() const override {
    return credentials_.managed_session();
  }
  Result<agent_model::provider::Client> make_client(std::string_view, crypto::SecretBuffer key) const override {
    return agent_model::provider::client_for(std::move(key), std::nullopt);
  }

 private:
  const services::Credentials& credentials_;
};

}  // namespace

std::shared_ptr<const PortCredentials> service_credentials(const services::Credentials& credentials) {
  return std::make_shared<ServiceCredentials>(credentials);
}

}  // namespace kovra::runtime::model_port
