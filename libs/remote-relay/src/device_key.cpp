// Reading the device key and signing with it (OpenSSL's raw Ed25519 keys).

#include "kovra/remote_relay/device_key.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "kovra/base/base64.hpp"
#include "kovra/base/crypto.hpp"
#include "pkcs8_reader.hpp"

namespace kovra::remote_relay {
namespace {

// Ed25519 fixes both sizes, so any other length reported by OpenSSL is treated as a failure.
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Wipes the decoded document on every way out of `read`.
struct WipeOnExit {
  // A reference, so the guard must be declared after the string it wipes: destruction runs in
  // reverse order, and the wipe then happens while the string still exists.
  std::string& bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

// `size` goes in as the buffer's capacity and comes back as the length written. The 32 bytes
// encode to 44 characters, padding included.
std::optional<std::string> public_key_text(EVP_PKEY* key) {
  std::array<unsigned char, kPublicKeySize> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) return std::nullopt;
  return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace

// OpenSSL wipes the private half when the key is freed.
struct DeviceKey::Pair {
  PkeyPtr key;
};

DeviceKey::DeviceKey(std::string device_id, std::string public_key, std::unique_ptr<Pair> pair)
    : device_id_(std::move(device_id)), public_key_(std::move(public_key)), pair_(std::move(pair)) {}
// The moves and the destructor are defined here because `Pair` is complete only in this file, and
// unique_ptr needs the complete type to delete it. A moved-from key holds no pair, so `sign` must
// not be called on it.
DeviceKey::DeviceKey(DeviceKey&&) noexcept = default;
DeviceKey& DeviceKey::operator=(DeviceKey&&) noexcept = default;
DeviceKey::~DeviceKey() = default;

const std::string& DeviceKey::device_id() const noexcept { return device_id_; }
const std::string& DeviceKey::public_key() const noexcept { return public_key_; }

// Goes from base64 text to document, to seed, to OpenSSL key, then derives the public half from
// that key. No DeviceKey exists until the derived half has matched the one given.
Result<DeviceKey> DeviceKey::read(std::string_view device_id, std::string_view private_key,
                                  std::string_view public_key) {
  // Checked before decoding: a decoder that fails half-way would free the bytes it had unwiped.
  if (auto checked = base64::check_strict(private_key); !checked) return std::move(checked).error();
  auto decoded = base64::decode_strict(private_key);
  if (!decoded) return std::move(decoded).error();
  // Wiped in place: a move could leave a short document's bytes behind in the moved-from string.
  std::string& der = decoded.value();
  WipeOnExit wipe{der};
  const auto seed =
      detail::ed25519_seed(std::span(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
  if (!seed) return Error::coded(kIdentityInvalid);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  if (!key) return Error::coded(kIdentityInvalid);
  const auto derived = public_key_text(key.get());
  // The comparison is between encoded texts, so a key whose stated public half belongs to another
  // pair is refused, as is the right key in a different base64 spelling.
  if (!derived || *derived != public_key) return Error::coded(kIdentityInvalid);
  auto pair = std::make_unique<Pair>();
  pair->key = std::move(key);
  return DeviceKey(std::string(device_id), std::string(public_key), std::move(pair));
}

// Each call makes its own context and changes no member, so nothing carries over from one
// signature to the next.
Result<std::string> DeviceKey::sign(std::string_view bytes) const {
  const auto failed = Error::coded("remote_signature_failed");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest here. For the same reason the message is signed in one call below, not fed in
  // pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pair_->key.get()) != 1) return failed;
  std::array<unsigned char, kSignatureSize> signature{};
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1 ||
      size != signature.size()) {
    return failed;
  }
  return base64::encode(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
}

// The fields are joined as they are, with no escaping, and their order is part of what is signed.
// For example "c1", "n1", "d1" and "AA==" give "register:c1:n1:d1:AA==".
std::string registration_text(std::string_view challenge_id, std::string_view nonce, std::string_view device_id,
                              std::string_view public_key) {
  std::string text = "register:";
  text.append(challenge_id).append(":").append(nonce).append(":").append(device_id).append(":").append(public_key);
  return text;
}

}  // namespace kovra::remote_relay
