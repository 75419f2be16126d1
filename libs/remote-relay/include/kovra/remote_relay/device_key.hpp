#pragma once
// The device key: the Ed25519 key pair that proves to the relay service that a request comes from
// this device. It is read from the identity texts the desktop app's main process hands over (a
// PKCS#8 document in standard base64 and the public half in standard base64), and the private half
// never leaves the key pair: every buffer that held key bytes is wiped before it is released.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::remote_relay {

inline constexpr std::string_view kIdentityInvalid = "remote_identity_invalid";

class DeviceKey {
 public:
  // Reads the key from `private_key` (strict padded base64 of a PKCS#8 Ed25519 document, version 1
  // or 2) and checks that its public half, in padded base64, is `public_key` byte for byte.
  // Failures: the base64 decoder's message for text that does not decode, "remote_identity_invalid"
  // for anything else. `device_id` is kept as given; callers check it with `parse_remote_id`.
  static Result<DeviceKey> read(std::string_view device_id, std::string_view private_key,
                                std::string_view public_key);

  DeviceKey(DeviceKey&&) noexcept;
  DeviceKey& operator=(DeviceKey&&) noexcept;
  ~DeviceKey();

  const std::string& device_id() const noexcept;
  // The public half in standard padded base64, as given to `read`.
  const std::string& public_key() const noexcept;

  // The pure Ed25519 signature (RFC 8032) of `bytes`: 64 bytes in standard padded base64, 88
  // characters. Fails only when the crypto library does ("remote_signature_failed").
  Result<std::string> sign(std::string_view bytes) const;

 private:
  struct Pair;
  DeviceKey(std::string device_id, std::string public_key, std::unique_ptr<Pair> pair);

  std::string device_id_;
  std::string public_key_;
  std::unique_ptr<Pair> pair_;
};

// The text a registration signs: "register:<challenge_id>:<nonce>:<device_id>:<public_key>", the
// public key being the one posted with it.
std::string registration_text(std::string_view challenge_id, std::string_view nonce, std::string_view device_id,
                              std::string_view public_key);

}  // namespace kovra::remote_relay
