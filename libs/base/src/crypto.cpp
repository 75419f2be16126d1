#include "kovra/base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace kovra::crypto {

void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // The buffer holds capacity() characters plus the terminator, all of which may have held the secret.
  cleanse(text.data(), text.capacity());
  text.clear();
}

SecretBuffer::SecretBuffer(std::size_t size) {
  data_ = new unsigned char[size + 1]();
  size_ = size;
}

SecretBuffer::SecretBuffer(std::string_view bytes) : SecretBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer SecretBuffer::clone() const {
  SecretBuffer copy(size_);
  if (size_ != 0) std::memcpy(copy.data_, data_, size_);
  return copy;
}

void SecretBuffer::clear() noexcept {
  if (data_ != nullptr) {
    cleanse(data_, size_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

Result<void> random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return Error("crypto", "the random number generator failed");
    }
    done += chunk;
  }
  return ok();
}

void load_page_algorithms() noexcept {
  // OpenSSL keeps what it fetched in its store: a later fetch of the same names is a lookup.
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA512", nullptr));
}

}  // namespace kovra::crypto
