#pragma once
// The params of `remote.link`: how the runtime reaches the account's relay service, and the device
// identity it signs its relay requests with. The key pair reaches the runtime only through this
// record; the bearer token and the private key are held in wiped memory.

#include <string>

#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

// The device key main keeps in its secure storage.
struct RemoteIdentity {
  std::string id;
  crypto::SecretBuffer private_key;  // PKCS#8 DER, standard base64
  std::string public_key;            // the raw 32-byte public half, standard base64

  static Result<RemoteIdentity> from_value(const json::Value& value);
};

struct RemoteLink {
  std::string endpoint;  // main's loopback address, which adds the account's authorization
  crypto::SecretBuffer token;
  std::string socket_url;
  std::string base;  // the Remote API's address, which names this account's drafts and cache
  std::string name;
  std::string platform;
  RemoteIdentity identity;

  static Result<RemoteLink> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
