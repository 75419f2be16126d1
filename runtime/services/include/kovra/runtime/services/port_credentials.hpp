#pragma once
// The provider credentials as a hosted run's model port reads them: the interface run hosting
// holds. The runtime's stored credentials are given through it by the model port's own
// implementation (`model_port::service_credentials`), and tests give fakes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/agent_model/provider.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::services {

// Each read copies under the owner's lock and holds it for nothing longer.
class PortCredentials {
 public:
  virtual ~PortCredentials() = default;
  virtual std::optional<crypto::SecretBuffer> api_key(std::string_view provider) const = 0;
  // Raised by one on every save or deletion of a provider key.
  virtual std::uint64_t revision() const = 0;
  virtual std::optional<ManagedSession> managed_session() const = 0;
  // The client of an own-account provider for `key`.
  virtual Result<agent_model::provider::Client> make_client(std::string_view provider,
                                                            crypto::SecretBuffer key) const = 0;
};

}  // namespace kovra::runtime::services
