#pragma once
// Secrets in memory and random bytes (OpenSSL underneath). Keys and tokens live in SecretBuffer,
// never in a long-lived std::string: its bytes are wiped when it is released, cleared, moved from
// or assigned over.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::crypto {

// Overwrites memory with zeros in a way the compiler does not remove.
void cleanse(void* data, std::size_t size) noexcept;

// Wipes a string that held a secret (all of its capacity) and leaves it empty.
void wipe(std::string& text) noexcept;

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  // A copy of `bytes`; the caller wipes its own copy.
  explicit SecretBuffer(std::string_view bytes);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  // A deliberate second copy (never implicit).
  SecretBuffer clone() const;
  // Wipes and releases the bytes.
  void clear() noexcept;

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The bytes are always followed by one NUL byte, so text secrets can be handed to C interfaces.
  const char* c_str() const noexcept { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  std::string_view view() const noexcept { return {c_str(), size_}; }
  std::span<unsigned char> bytes() noexcept { return {data_, size_}; }
  std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Fills `out` from the operating system's cryptographically secure generator.
Result<void> random_bytes(std::span<unsigned char> out);

// Has OpenSSL set up its algorithm tables and fetch the ones the state database's pages use
// (AES-256-CBC, HMAC, SHA-512). The first fetch in a process costs milliseconds; a program that
// calls this on another thread while it starts up finds them ready when it opens the database.
// Any thread, any number of times.
void load_page_algorithms() noexcept;

// Fills `out` with random bytes that are stored or sent in the clear (ids, initialisation vectors),
// from the same generator through a reserve of the calling thread: the generator's set-up costs
// more than the 16 bytes most callers take, and a page write or a copied row asks for them
// thousands of times a second. A forked child starts with an empty reserve, so it never hands out
// its parent's bytes. False when the generator fails. Never for keys or anything kept secret.
bool public_random_bytes(std::span<unsigned char> out) noexcept;

}  // namespace kovra::crypto
