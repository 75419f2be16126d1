#pragma once
// The provider credentials the runtime holds for a process: the managed session of the product's
// own model service and the API keys saved per provider. Keys live in wiped memory only.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::services {

struct Credentials {
  std::mutex managed_lock;
  std::optional<json::Object> managed_session;

  std::mutex keys_lock;
  std::map<std::string, crypto::SecretBuffer> api_keys;
};

}  // namespace kovra::runtime::services
