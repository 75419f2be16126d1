#pragma once
// The page cipher of the encrypted database format (see kovra/base/sqlite_crypt.hpp): AES-256-CBC
// over a page's content and HMAC-SHA512 over the ciphertext, the IV and the page number. Internal
// to the encrypting VFS.

#include <openssl/evp.h>

#include <cstdint>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite_crypt.hpp"

namespace kovra::sqlite::crypt {

inline constexpr int kPage = kCipherPageSize;
inline constexpr int kReserve = kCipherReserveBytes;
inline constexpr int kSaltSize = 16;
inline constexpr int kIvSize = 16;
inline constexpr int kMacSize = 64;
inline constexpr int kKeySize = 32;
inline constexpr int kContentEnd = kPage - kReserve;    // the IV starts here
inline constexpr int kMacStart = kContentEnd + kIvSize;  // then the HMAC, to the end of the page
static_assert(kMacStart + kMacSize == kPage);

inline std::uint32_t get_be32(const unsigned char* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(unsigned char* p, std::uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// SQLite must never use the bytes the format keeps for the IV and the HMAC: page 1 of every
// encrypted database says so (page size 4096, 80 reserved bytes).
bool page1_header_ok(const unsigned char* page) noexcept;

// The cipher state of one keyed database file: the raw key, the database's salt and the OpenSSL
// contexts, set up once and reused for every page. Results are SQLite result codes.
class PageCipher {
 public:
  PageCipher() = default;
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;
  ~PageCipher();

  bool init(crypto::SecretBuffer key) noexcept;
  bool same_key(const crypto::SecretBuffer& key) const noexcept;
  bool use_salt(const unsigned char* salt) noexcept;
  const unsigned char* salt() const noexcept { return salt_; }

  // Encrypts one page image (`out` may be `in`). Page 1 must carry the header of an encrypted
  // database; anything else would let SQLite store data where the IV and the HMAC go.
  int encrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) noexcept;

  // Authenticates and decrypts one page image (`out` may be `in`). Page 1 carries the salt: one
  // that differs from the salt in use (the file was created by another connection since this one
  // was keyed) is taken over once the page authenticates under it.
  int decrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) noexcept;

  // Only checks the HMAC of an encrypted page image (page 1 under the salt it carries).
  int authenticate(std::uint32_t pgno, const unsigned char* in) noexcept;

 private:
  int check_mac(std::uint32_t pgno, const unsigned char* in, EVP_MAC_CTX** adopted) noexcept;

  crypto::SecretBuffer key_;
  unsigned char salt_[kSaltSize] = {};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

}  // namespace kovra::sqlite::crypt
