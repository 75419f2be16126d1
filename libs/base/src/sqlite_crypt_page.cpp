// The page cipher: one page image in, one page image out, authenticated before anything of it is
// believed.

#include "sqlite_crypt_page.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <sqlite3.h>

#include <cstring>
#include <new>
#include <utility>

namespace kovra::sqlite::crypt {
namespace {

constexpr unsigned char kHmacSaltMask = 0x3a;
constexpr int kHmacKeyIterations = 2;
constexpr unsigned char kSqliteMagic[kSaltSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct Algorithms {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
};

// Fetched once for the process and kept (the VFS lives as long as the process).
const Algorithms* algorithms() noexcept {
  static const Algorithms* const instance = new (std::nothrow) Algorithms();
  return instance;
}

// The HMAC state of one salt: HMAC-SHA512 keyed with PBKDF2-HMAC-SHA512(key, salt ^ 0x3a, 2, 32).
EVP_MAC_CTX* new_page_mac(const crypto::SecretBuffer& key, const unsigned char* salt) noexcept {
  const Algorithms* algs = algorithms();
  if (algs == nullptr || algs->hmac == nullptr || algs->sha512 == nullptr) return nullptr;
  unsigned char masked[kSaltSize];
  for (int i = 0; i < kSaltSize; ++i) masked[i] = salt[i] ^ kHmacSaltMask;
  unsigned char hmac_key[kKeySize];
  const bool derived = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                                         masked, kSaltSize, kHmacKeyIterations, algs->sha512, kKeySize,
                                         hmac_key) == 1;
  EVP_MAC_CTX* ctx = derived ? EVP_MAC_CTX_new(algs->hmac) : nullptr;
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx != nullptr && EVP_MAC_init(ctx, hmac_key, kKeySize, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
  crypto::cleanse(hmac_key, sizeof hmac_key);
  if (ctx == nullptr) ERR_clear_error();
  return ctx;
}

// HMAC of `data` followed by the page number in 4 little-endian bytes. Reinitialising keeps the
// key's prepared state, so no key setup happens per page.
bool page_mac(EVP_MAC_CTX* ctx, std::uint32_t pgno, const unsigned char* data, std::size_t size,
              unsigned char* out) noexcept {
  const unsigned char number[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                                   static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
  std::size_t written = 0;
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, data, size) != 1 ||
      EVP_MAC_update(ctx, number, sizeof number) != 1 || EVP_MAC_final(ctx, out, &written, kMacSize) != 1 ||
      written != kMacSize) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

}  // namespace kovra::sqlite::crypt

namespace kovra::crypto {

void load_page_algorithms() noexcept {
  // The program's own libcrypto serves fixed algorithms only (the page format, hashes, random
  // bytes, signatures) and no TLS: the system's openssl.cnf, whose reading is a third of the
  // set-up, has nothing to say about them. Only the first set-up in a process decides.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A cipher keyed as a database's is: the algorithms fetched and kept, and OpenSSL's stores of
  // the key derivation and of the contexts filled, which a first key otherwise does itself.
  try {
    sqlite::crypt::PageCipher cipher;
    const unsigned char salt[sqlite::crypt::kSaltSize] = {};
    if (cipher.init(SecretBuffer(sqlite::crypt::kKeySize))) (void)cipher.use_salt(salt);
  } catch (...) {
    // Out of memory: the first key sets OpenSSL up instead.
  }
}

}  // namespace kovra::crypto

namespace kovra::sqlite::crypt {

bool page1_header_ok(const unsigned char* page) noexcept {
  return page[16] == (kPage >> 8) && page[17] == 0 && page[20] == kReserve;
}

PageCipher::~PageCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  EVP_MAC_CTX_free(mac_);
}

bool PageCipher::init(crypto::SecretBuffer key) noexcept {
  key_ = std::move(key);
  const Algorithms* algs = algorithms();
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (algs == nullptr || algs->aes == nullptr || enc_ == nullptr || dec_ == nullptr ||
      EVP_EncryptInit_ex2(enc_, algs->aes, key_.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec_, algs->aes, key_.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool PageCipher::same_key(const crypto::SecretBuffer& key) const noexcept {
  return key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
}

bool PageCipher::use_salt(const unsigned char* salt) noexcept {
  EVP_MAC_CTX* ctx = new_page_mac(key_, salt);
  if (ctx == nullptr) return false;
  EVP_MAC_CTX_free(mac_);
  mac_ = ctx;
  std::memcpy(salt_, salt, kSaltSize);
  return true;
}

int PageCipher::encrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) noexcept {
  const int offset = pgno == 1 ? kSaltSize : 0;
  if (pgno == 1 && !page1_header_ok(in)) return SQLITE_IOERR_WRITE;
  unsigned char iv[kIvSize];
  // The IV is stored beside the ciphertext: public, so it comes from the thread's reserve.
  if (!crypto::public_random_bytes(iv)) return SQLITE_IOERR_WRITE;
  int written = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, nullptr, iv, nullptr) != 1 ||
      EVP_EncryptUpdate(enc_, out + offset, &written, in + offset, kContentEnd - offset) != 1 ||
      written != kContentEnd - offset) {
    ERR_clear_error();
    return SQLITE_IOERR_WRITE;
  }
  std::memcpy(out + kContentEnd, iv, kIvSize);
  if (pgno == 1) std::memcpy(out, salt_, kSaltSize);
  if (!page_mac(mac_, pgno, out + offset, kMacStart - offset, out + kMacStart)) return SQLITE_IOERR_WRITE;
  return SQLITE_OK;
}

// Compares the page's HMAC; on page 1 under the salt the page carries, whose HMAC state is handed
// back in `adopted` when it is not the one in use.
int PageCipher::check_mac(std::uint32_t pgno, const unsigned char* in, EVP_MAC_CTX** adopted) noexcept {
  const int offset = pgno == 1 ? kSaltSize : 0;
  EVP_MAC_CTX* ctx = mac_;
  *adopted = nullptr;
  if (pgno == 1 && std::memcmp(in, salt_, kSaltSize) != 0) {
    *adopted = new_page_mac(key_, in);
    if (*adopted == nullptr) return SQLITE_IOERR_READ;
    ctx = *adopted;
  }
  unsigned char expected[kMacSize];
  int rc = SQLITE_OK;
  if (!page_mac(ctx, pgno, in + offset, kMacStart - offset, expected)) {
    rc = SQLITE_IOERR_READ;
  } else if (CRYPTO_memcmp(expected, in + kMacStart, kMacSize) != 0) {
    rc = pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
  }
  if (rc != SQLITE_OK) {
    EVP_MAC_CTX_free(*adopted);
    *adopted = nullptr;
  }
  return rc;
}

int PageCipher::authenticate(std::uint32_t pgno, const unsigned char* in) noexcept {
  EVP_MAC_CTX* adopted = nullptr;
  const int rc = check_mac(pgno, in, &adopted);
  EVP_MAC_CTX_free(adopted);
  return rc;
}

int PageCipher::decrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) noexcept {
  const int offset = pgno == 1 ? kSaltSize : 0;
  EVP_MAC_CTX* adopted = nullptr;
  const int rc = check_mac(pgno, in, &adopted);
  if (rc != SQLITE_OK) return rc;
  if (adopted != nullptr) {
    EVP_MAC_CTX_free(mac_);
    mac_ = adopted;
    std::memcpy(salt_, in, kSaltSize);
  }
  unsigned char iv[kIvSize];
  std::memcpy(iv, in + kContentEnd, kIvSize);
  int written = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, nullptr, iv, nullptr) != 1 ||
      EVP_DecryptUpdate(dec_, out + offset, &written, in + offset, kContentEnd - offset) != 1 ||
      written != kContentEnd - offset) {
    ERR_clear_error();
    return SQLITE_IOERR_READ;
  }
  // SQLite sees zeros in the reserved bytes, whatever the file holds there, so a page reads the
  // same on every read.
  std::memset(out + kContentEnd, 0, kReserve);
  if (pgno == 1) {
    std::memcpy(out, kSqliteMagic, kSaltSize);
    if (!page1_header_ok(out)) return SQLITE_NOTADB;
  }
  return SQLITE_OK;
}

}  // namespace kovra::sqlite::crypt
