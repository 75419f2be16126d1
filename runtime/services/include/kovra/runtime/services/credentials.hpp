#pragma once
// The provider credentials the runtime holds for a process: the managed session of the product's
// own model service and the API keys saved per provider. Kept in memory only, in wiped buffers.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::services {

// The product's own model service as the desktop app's main process reaches it.
struct ManagedSession {
  std::string endpoint;
  crypto::SecretBuffer token;
  std::uint64_t business_id = 0;
  std::map<std::string, std::string> models;
};

// Outside providers whose models the runtime can call: the model request layer's registry.
bool provider_supported(std::string_view provider);

// What the key map holds for the built-in provider while a managed session is set.
inline constexpr std::string_view kManagedSessionKey = "managed-session";

class Credentials {
 public:
  void save_api_key(std::string provider, crypto::SecretBuffer key);
  void delete_api_key(std::string_view provider);
  // A copy of the stored key, when there is one.
  std::optional<crypto::SecretBuffer> api_key(std::string_view provider) const;
  // One member per stored provider: whether its key is not empty.
  json::Object status() const;

  // Also gives the built-in provider its placeholder key.
  void set_managed_session(ManagedSession session);
  bool has_managed_session() const;
  // A copy of the managed session, when there is one.
  std::optional<ManagedSession> managed_session() const;
  // Fires once the first managed session is set, and stays fired: what a run of the managed
  // service that started before the app signed in waits for.
  const async::CancellationToken& signed_in() const { return signed_in_; }
  // Raised by one on every save or deletion of a key, so model clients made with an older key
  // are made again.
  std::uint64_t revision() const { return revision_.load(); }

 private:
  mutable std::mutex keys_lock_;
  std::map<std::string, crypto::SecretBuffer, std::less<>> keys_;
  mutable std::mutex managed_lock_;
  std::optional<ManagedSession> managed_;
  async::CancellationToken signed_in_;
  std::atomic<std::uint64_t> revision_{0};
};

}  // namespace kovra::runtime::services
