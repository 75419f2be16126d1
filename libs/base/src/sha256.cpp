#include "kovra/base/sha256.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace kovra {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

// OpenSSL's SHA-256 fails only when memory or its provider is broken. A digest that came out wrong
// without a word would pass for the digest of other bytes (fingerprints, content addresses), and
// no caller can do better than stop, so every step is checked and a failure stops the process.
[[noreturn]] void digest_failed(const char* step) {
  std::fprintf(stderr, "SHA-256 %s failed\n", step);
  std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) digest_failed("set-up");
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) digest_failed("update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &n) != 1 || n != out.size()) digest_failed("final");
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(d.data(), d.size());
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.write(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hex[bytes[i] >> 4];
    out[2 * i + 1] = hex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace kovra
