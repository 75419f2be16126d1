// The pieces every hosted run of a runtime shares, made once on first use: the run journal over
// the services' job runner (its events leave as lines once their transaction committed) and the
// provider credentials as the model port reads them.

#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/run_host/device_resources.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {
namespace {

// The runtime's credentials seen through the port's interface. The credentials belong to the
// services record, which every run's driver keeps alive for as long as the run's port exists.
class ServiceCredentials final : public model_port::PortCredentials {
 public:
  explicit ServiceCredentials(const services::Credentials& credentials) : credentials_(credentials) {}

  // The managed service has no key of its own: while its session lasts, the session's token
  // stands in for one.
  std::optional<crypto::SecretBuffer> api_key(std::string_view provider) const override {
    if (provider != model_port::kManagedProvider) return credentials_.api_key(provider);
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

std::shared_ptr<RunHosting> hosting(services::RuntimeServices& services, const async::Executor& executor) {
  std::lock_guard guard(services.hosting_lock);
  if (services.hosting) return services.hosting;
  auto made = std::make_shared<RunHosting>();
  made->database = services::store_jobs(services);
  made->journal = std::make_shared<journal::RuntimeJournal>(made->database);
  made->credentials = std::make_shared<ServiceCredentials>(services.credentials);
  made->clock = async::steady_clock(executor);
  made->devices = std::make_shared<run_host::DeviceResources>();
  services.hosting = made;
  return made;
}

}  // namespace kovra::runtime::session
