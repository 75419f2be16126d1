// Reading the device key and signing with it.

#include "kovra/remote_relay/device_key.hpp"

namespace kovra::remote_relay {

struct DeviceKey::Pair {};

DeviceKey::DeviceKey(std::string device_id, std::string public_key, std::unique_ptr<Pair> pair)
    : device_id_(std::move(device_id)), public_key_(std::move(public_key)), pair_(std::move(pair)) {}
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;
DeviceKey::~DeviceKey() = default;

const std::string& DeviceKey::device_id() const noexcept { return device_id_; }
const std::string& DeviceKey::public_key() const noexcept { return public_key_; }

Result<DeviceKey> DeviceKey::read(std::string_view, std::string_view, std::string_view) {
  return Error::coded(kIdentityInvalid);
}

Result<std::string> DeviceKey::sign(std::string_view) const { return Error::coded("remote_signature_failed"); }

std::string registration_text(std::string_view challenge_id, std::string_view nonce, std::string_view device_id,
                              std::string_view public_key) {
  std::string text = "register:";
  text.append(challenge_id).append(":").append(nonce).append(":").append(device_id).append(":").append(public_key);
  return text;
}

}  // namespace kovra::remote_relay
