#pragma once
// The params of `managed.session`: the loopback endpoint through which the product's own model
// service is reached, its transport token, the business that pays and the models it serves.

#include <cstdint>
#include <map>
#include <string>

#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

struct ManagedSession {
  std::string endpoint;
  crypto::SecretBuffer token;
  std::uint64_t business_id = 0;
  std::map<std::string, std::string> models;  // catalog key -> provider

  static Result<ManagedSession> from_value(const json::Value& params);
};


// The checks after reading, in order: a loopback http endpoint with an explicit port and the
// path "/", a 64-digit hexadecimal token, a payer, and providers that are supported and not the
// product's own. `supported` answers whether the model layer knows a provider id.
Result<void> check_managed_session(const ManagedSession& session, bool (*supported)(std::string_view provider));

}  // namespace kovra::runtime::host_contract
