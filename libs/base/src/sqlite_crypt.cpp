#include "kovra/base/sqlite_crypt.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kovra/base/crypto.hpp"

namespace kovra::sqlite {
namespace {

// ---- The page format ----

constexpr int kPage = kCipherPageSize;
constexpr int kReserve = kCipherReserveBytes;
constexpr int kSaltSize = 16;
constexpr int kIvSize = 16;
constexpr int kMacSize = 64;
constexpr int kKeySize = 32;
constexpr int kContentEnd = kPage - kReserve;    // the IV starts here
constexpr int kMacStart = kContentEnd + kIvSize;  // then the HMAC, to the end of the page
static_assert(kMacStart + kMacSize == kPage);
constexpr unsigned char kHmacSaltMask = 0x3a;
constexpr int kHmacKeyIterations = 2;
constexpr unsigned char kSqliteMagic[kSaltSize] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// The write-ahead log: a 32-byte header, then frames of a 24-byte header and one page.
constexpr int kWalHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
constexpr int kFrameSize = kFrameHeaderSize + kPage;

std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool all_zero(const unsigned char* p, int n) {
  unsigned char acc = 0;
  for (int i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// SQLite must never use the bytes the format keeps for the IV and the HMAC: page 1 of every
// encrypted database says so (page size 4096, 80 reserved bytes).
bool page1_header_ok(const unsigned char* page) {
  return page[16] == (kPage >> 8) && page[17] == 0 && page[20] == kReserve;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Algorithms {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
};

// Fetched once for the process and kept (the VFS lives as long as the process).
const Algorithms& algorithms() {
  static const Algorithms* const instance = new Algorithms();
  return *instance;
}

// The HMAC state of one salt: HMAC-SHA512 keyed with PBKDF2-HMAC-SHA512(key, salt ^ 0x3a, 2, 32).
EVP_MAC_CTX* new_page_mac(const crypto::SecretBuffer& key, const unsigned char* salt) {
  const Algorithms& algs = algorithms();
  if (algs.hmac == nullptr || algs.sha512 == nullptr) return nullptr;
  unsigned char masked[kSaltSize];
  for (int i = 0; i < kSaltSize; ++i) masked[i] = salt[i] ^ kHmacSaltMask;
  crypto::SecretBuffer hmac_key(kKeySize);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), masked, kSaltSize,
                        kHmacKeyIterations, algs.sha512, kKeySize, hmac_key.data()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algs.hmac);
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA512";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, hmac_key.data(), hmac_key.size(), params) != 1) {
    ERR_clear_error();
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// HMAC of `data` followed by the page number in 4 little-endian bytes. Reinitialising keeps the
// key's prepared state, so no key setup happens per page.
bool page_mac(EVP_MAC_CTX* ctx, std::uint32_t pgno, const unsigned char* data, std::size_t size,
              unsigned char* out) {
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

// The cipher state of one keyed database file: the raw key, the database's salt and the OpenSSL
// contexts, set up once and reused for every page.
class PageCipher {
 public:
  PageCipher() = default;
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;
  ~PageCipher() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(mac_);
  }

  bool init(crypto::SecretBuffer key) {
    key_ = std::move(key);
    const Algorithms& algs = algorithms();
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (algs.aes == nullptr || enc_ == nullptr || dec_ == nullptr ||
        EVP_EncryptInit_ex2(enc_, algs.aes, key_.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(dec_, algs.aes, key_.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  bool same_key(const crypto::SecretBuffer& key) const {
    return key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
  }

  bool use_salt(const unsigned char* salt) {
    EVP_MAC_CTX* ctx = new_page_mac(key_, salt);
    if (ctx == nullptr) return false;
    EVP_MAC_CTX_free(mac_);
    mac_ = ctx;
    std::memcpy(salt_, salt, kSaltSize);
    return true;
  }

  // Encrypts one page image (`out` may be `in`). Page 1 must carry the header of an encrypted
  // database; anything else would let SQLite store data where the IV and the HMAC go.
  int encrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) {
    const int offset = pgno == 1 ? kSaltSize : 0;
    if (pgno == 1 && !page1_header_ok(in)) return SQLITE_IOERR_WRITE;
    unsigned char iv[kIvSize];
    if (RAND_bytes(iv, kIvSize) != 1) {
      ERR_clear_error();
      return SQLITE_IOERR_WRITE;
    }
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

  // Authenticates and decrypts one page image (`out` may be `in`). Page 1 carries the salt: one
  // that differs from the salt in use (the file was created by another connection since this one
  // was keyed) is taken over once the page authenticates under it.
  int decrypt(std::uint32_t pgno, const unsigned char* in, unsigned char* out) {
    const int offset = pgno == 1 ? kSaltSize : 0;
    const int refused = pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
    EVP_MAC_CTX* ctx = mac_;
    EVP_MAC_CTX* adopted = nullptr;
    if (pgno == 1 && std::memcmp(in, salt_, kSaltSize) != 0) {
      adopted = new_page_mac(key_, in);
      if (adopted == nullptr) return SQLITE_IOERR_READ;
      ctx = adopted;
    }
    unsigned char expected[kMacSize];
    if (!page_mac(ctx, pgno, in + offset, kMacStart - offset, expected)) {
      EVP_MAC_CTX_free(adopted);
      return SQLITE_IOERR_READ;
    }
    if (CRYPTO_memcmp(expected, in + kMacStart, kMacSize) != 0) {
      EVP_MAC_CTX_free(adopted);
      return refused;
    }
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
    // SQLite sees zeros in the reserved bytes, whatever the file holds there: the log's checksums
    // are computed over what SQLite hands back, so it must be the same on every read.
    std::memset(out + kContentEnd, 0, kReserve);
    if (pgno == 1) {
      std::memcpy(out, kSqliteMagic, kSaltSize);
      if (!page1_header_ok(out)) return SQLITE_NOTADB;
    }
    return SQLITE_OK;
  }

 private:
  crypto::SecretBuffer key_;
  unsigned char salt_[kSaltSize] = {};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

// ---- Files ----

enum class Kind { main, wal, journal, plain, memory };

struct FileState {
  Kind kind = Kind::plain;
  sqlite3_file* real = nullptr;          // the default VFS's file (none for memory files)
  FileState* main = nullptr;             // the database of a log or journal, when it is ours
  std::unique_ptr<PageCipher> own;       // a main database's cipher, once keyed
  std::unique_ptr<unsigned char[]> buf;  // one frame, then one page
  // The latest frame header written to the log, and the latest 4-byte word written to the
  // journal: SQLite writes a page's number just before the page.
  sqlite3_int64 header_offset = -1;
  unsigned char header[kFrameHeaderSize] = {};
  sqlite3_int64 word_offset = -1;
  std::uint32_t word = 0;
  std::vector<unsigned char> memory;  // the content of a memory file
  // A checkpoint copies pages from the log into the database: a frame's image already is the
  // database's image of that page (same cipher, same page number), so it is moved as it is, with
  // no decryption and no encryption. Set on a main database between SQLite's checkpoint-start and
  // checkpoint-done file controls; `moving` is the image last read for the copy.
  bool checkpointing = false;
  bool has_moving = false;
  std::uint32_t moving_pgno = 0;
  std::unique_ptr<unsigned char[]> moving;

  ~FileState() {
    if (buf) crypto::cleanse(buf.get(), kFrameSize + kPage);
    if (moving) crypto::cleanse(moving.get(), kPage);
    if (!memory.empty()) crypto::cleanse(memory.data(), memory.size());
  }

  PageCipher* cipher() const {
    if (kind == Kind::main) return own.get();
    if ((kind == Kind::wal || kind == Kind::journal) && main != nullptr) return main->own.get();
    return nullptr;
  }
  unsigned char* frame() { return buf.get(); }
  unsigned char* page() { return buf.get() + kFrameSize; }
};

struct CryptFile {
  sqlite3_file base;
  FileState* state;
};
constexpr std::size_t kFileHeaderSize = (sizeof(CryptFile) + 15) & ~std::size_t{15};

sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_vfs{};

FileState& state_of(sqlite3_file* file) { return *reinterpret_cast<CryptFile*>(file)->state; }

int raw_read(FileState& s, void* buf, int amount, sqlite3_int64 offset) {
  return s.real->pMethods->xRead(s.real, buf, amount, offset);
}

int raw_write(FileState& s, const void* buf, int amount, sqlite3_int64 offset) {
  return s.real->pMethods->xWrite(s.real, buf, amount, offset);
}

bool page_number(sqlite3_int64 index, std::uint32_t& pgno) {
  if (index < 0 || index >= 0xffffffffLL) return false;
  pgno = static_cast<std::uint32_t>(index + 1);
  return true;
}

// -- main database: every page encrypted in place of the plaintext page

int main_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) {
  bool short_read = false;
  while (amount > 0) {
    const sqlite3_int64 index = offset / kPage;
    const int within = static_cast<int>(offset % kPage);
    const int n = std::min(amount, kPage - within);
    std::uint32_t pgno = 0;
    if (!page_number(index, pgno)) return SQLITE_IOERR_READ;
    // Whole pages are read and decrypted in the caller's buffer; parts of a page (the header that
    // SQLite reads alone) come from the whole decrypted page.
    unsigned char* page = (within == 0 && n == kPage) ? out : s.frame();
    int rc = raw_read(s, page, kPage, index * kPage);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      rc = s.real->pMethods->xFileSize(s.real, &size);
      if (rc != SQLITE_OK) return rc;
      // A page cut short cannot be authenticated; a page past the end reads as zeros, as SQLite
      // expects of a short read.
      if (size > index * kPage) return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
      std::memset(out, 0, n);
      short_read = true;
    } else if (rc != SQLITE_OK) {
      return rc;
    } else {
      rc = c.decrypt(pgno, page, page);
      if (rc != SQLITE_OK) return rc;
      if (page != out) std::memcpy(out, page + within, n);
    }
    out += n;
    offset += n;
    amount -= n;
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) {
  while (amount > 0) {
    const sqlite3_int64 index = offset / kPage;
    const int within = static_cast<int>(offset % kPage);
    const int n = std::min(amount, kPage - within);
    std::uint32_t pgno = 0;
    if (!page_number(index, pgno)) return SQLITE_IOERR_WRITE;
    unsigned char* page = s.page();
    int rc = SQLITE_OK;
    if (within == 0 && n == kPage && s.has_moving && s.moving_pgno == pgno &&
        std::memcmp(in, s.moving.get(), kPage) == 0) {
      s.has_moving = false;
      rc = raw_write(s, in, kPage, index * kPage);
      if (rc != SQLITE_OK) return rc;
      in += n;
      offset += n;
      amount -= n;
      continue;
    }
    if (within == 0 && n == kPage) {
      rc = c.encrypt(pgno, in, page);
    } else {
      // SQLite writes whole pages; a part of a page is merged into the page the file holds.
      rc = main_read(s, c, page, kPage, index * kPage);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      std::memcpy(page + within, in, n);
      rc = c.encrypt(pgno, page, page);
    }
    if (rc != SQLITE_OK) return rc;
    rc = raw_write(s, page, kPage, index * kPage);
    if (rc != SQLITE_OK) return rc;
    in += n;
    offset += n;
    amount -= n;
  }
  return SQLITE_OK;
}

// -- write-ahead log: headers as they are, each frame's page encrypted under its page number

int wal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) {
  bool short_read = false;
  while (amount > 0) {
    int n = 0;
    int rc = SQLITE_OK;
    if (offset < kWalHeaderSize) {
      n = static_cast<int>(std::min<sqlite3_int64>(amount, kWalHeaderSize - offset));
      rc = raw_read(s, out, n, offset);
    } else {
      const sqlite3_int64 frame_offset = kWalHeaderSize + (offset - kWalHeaderSize) / kFrameSize * kFrameSize;
      const int within = static_cast<int>(offset - frame_offset);
      n = std::min(amount, kFrameSize - within);
      if (within + n <= kFrameHeaderSize) {
        rc = raw_read(s, out, n, offset);
      } else if (s.main->checkpointing && within == kFrameHeaderSize && n == kPage) {
        // A page read for the checkpoint's copy: handed over encrypted, to be written as it is.
        // The database verifies it whenever it is read from there.
        unsigned char* frame = s.frame();
        rc = raw_read(s, frame, kFrameSize, frame_offset);
        if (rc != SQLITE_OK) return rc;
        FileState& db = *s.main;
        if (!db.moving) {
          db.moving.reset(new (std::nothrow) unsigned char[kPage]);
          if (!db.moving) return SQLITE_NOMEM;
        }
        std::memcpy(out, frame + kFrameHeaderSize, kPage);
        std::memcpy(db.moving.get(), out, kPage);
        db.moving_pgno = get_be32(frame);
        db.has_moving = true;
      } else {
        unsigned char* frame = s.frame();
        rc = raw_read(s, frame, kFrameSize, frame_offset);
        if (rc == SQLITE_IOERR_SHORT_READ) {
          // An incomplete frame: its header bytes as they are, no page.
          std::memset(frame + kFrameHeaderSize, 0, kPage);
        } else if (rc == SQLITE_OK) {
          rc = c.decrypt(get_be32(frame), frame + kFrameHeaderSize, frame + kFrameHeaderSize);
          if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
            // Only recovery reads whole frames with their salts. A frame that does not authenticate
            // there (torn by a crash, or altered) must end the log like a torn plaintext frame
            // does: its salts are made to differ from the log header's, so SQLite stops before it.
            // Read as a page, it is an error.
            if (!(within <= 8 && within + n >= 16)) return rc;
            unsigned char salts[8];
            const int hrc = raw_read(s, salts, sizeof salts, 16);
            if (hrc != SQLITE_OK) return hrc == SQLITE_IOERR_SHORT_READ ? rc : hrc;
            for (int i = 0; i < 8; ++i) frame[8 + i] = static_cast<unsigned char>(~salts[i]);
            std::memset(frame + kFrameHeaderSize, 0, kPage);
            rc = SQLITE_OK;
          } else if (rc != SQLITE_OK) {
            return rc;
          }
        } else {
          return rc;
        }
        std::memcpy(out, frame + within, n);
      }
    }
    if (rc == SQLITE_IOERR_SHORT_READ) {
      short_read = true;
    } else if (rc != SQLITE_OK) {
      return rc;
    }
    out += n;
    offset += n;
    amount -= n;
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int wal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) {
  while (amount > 0) {
    int n = 0;
    int rc = SQLITE_OK;
    if (offset < kWalHeaderSize) {
      n = static_cast<int>(std::min<sqlite3_int64>(amount, kWalHeaderSize - offset));
      // The frame layout below assumes the page size of the encrypted format.
      if (offset <= 8 && offset + n >= 12 && get_be32(in + (8 - offset)) != static_cast<std::uint32_t>(kPage)) {
        return SQLITE_IOERR_WRITE;
      }
      rc = raw_write(s, in, n, offset);
    } else {
      const sqlite3_int64 frame_offset = kWalHeaderSize + (offset - kWalHeaderSize) / kFrameSize * kFrameSize;
      const int within = static_cast<int>(offset - frame_offset);
      if (within < kFrameHeaderSize) {
        n = std::min(amount, kFrameHeaderSize - within);
        rc = raw_write(s, in, n, offset);
        if (within == 0 && n == kFrameHeaderSize) {
          s.header_offset = frame_offset;
          std::memcpy(s.header, in, kFrameHeaderSize);
        } else {
          s.header_offset = -1;
        }
      } else {
        n = std::min(amount, kFrameSize - within);
        const int page_within = within - kFrameHeaderSize;
        std::uint32_t pgno = 0;
        if (s.header_offset == frame_offset) {
          pgno = get_be32(s.header);
        } else {
          unsigned char number[4];
          rc = raw_read(s, number, sizeof number, frame_offset);
          if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
          pgno = get_be32(number);
        }
        const unsigned char* plain = in;
        if (page_within != 0 || n != kPage) {
          // A page written in two parts (split at a sync point): merge with what the frame holds.
          unsigned char* frame = s.frame();
          rc = raw_read(s, frame, kFrameSize, frame_offset);
          if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
          if (rc != SQLITE_OK ||
              c.decrypt(get_be32(frame), frame + kFrameHeaderSize, frame + kFrameHeaderSize) != SQLITE_OK) {
            std::memset(frame + kFrameHeaderSize, 0, kPage);
          }
          std::memcpy(frame + kFrameHeaderSize + page_within, in, n);
          plain = frame + kFrameHeaderSize;
        }
        // The frame checksum covers the page as SQLite wrote it, reserved bytes included, and a
        // read gives zeros there: anything else would break the checksum on recovery.
        if (!all_zero(plain + kContentEnd, kReserve)) return SQLITE_IOERR_WRITE;
        rc = c.encrypt(pgno, plain, s.page());
        if (rc != SQLITE_OK) return rc;
        rc = raw_write(s, s.page(), kPage, frame_offset + kFrameHeaderSize);
      }
    }
    if (rc != SQLITE_OK) return rc;
    in += n;
    offset += n;
    amount -= n;
  }
  return SQLITE_OK;
}

// -- rollback journal: a record is a 4-byte page number, the page and a 4-byte checksum after
// journal headers aligned to sectors, so page images are exactly the page-sized accesses at
// offsets of 4 modulo 8 (headers start at multiples of the sector size).

bool journal_page(int amount, sqlite3_int64 offset) { return amount == kPage && offset >= 4 && offset % 8 == 4; }

int journal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) {
  if (!journal_page(amount, offset)) return raw_read(s, out, amount, offset);
  unsigned char* record = s.frame();
  const int rc = raw_read(s, record, 4 + kPage, offset - 4);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, kPage);
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  return c.decrypt(get_be32(record), record + 4, out);
}

int journal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) {
  if (amount == 4) {
    s.word_offset = offset;
    s.word = get_be32(in);
  }
  if (!journal_page(amount, offset)) return raw_write(s, in, amount, offset);
  std::uint32_t pgno = 0;
  if (s.word_offset == offset - 4) {
    pgno = s.word;
  } else {
    unsigned char number[4];
    const int rc = raw_read(s, number, sizeof number, offset - 4);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    pgno = get_be32(number);
  }
  const int rc = c.encrypt(pgno, in, s.page());
  if (rc != SQLITE_OK) return rc;
  return raw_write(s, s.page(), kPage, offset);
}

// -- the pragmas answered here

int set_message(char** slot, const char* text) {
  *slot = sqlite3_mprintf("%s", text);
  return SQLITE_ERROR;
}

int apply_key(FileState& s, char* value, char** message) {
  const std::size_t length = value == nullptr ? 0 : std::strlen(value);
  crypto::SecretBuffer key(kKeySize);
  bool valid = length == 3 + 2 * kKeySize && (value[0] == 'x' || value[0] == 'X') && value[1] == '\'' &&
               value[length - 1] == '\'';
  for (int i = 0; valid && i < kKeySize; ++i) {
    const int hi = hex_value(value[2 + 2 * i]);
    const int lo = hex_value(value[3 + 2 * i]);
    valid = hi >= 0 && lo >= 0;
    if (valid) key.data()[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // SQLite's copy of the pragma's argument is freed after this call; wipe it first.
  crypto::cleanse(value, length);
  if (!valid) return set_message(message, "the key must be a raw 256-bit key written as x'<64 hexadecimal digits>'");
  if (s.own) {
    if (s.own->same_key(key)) return SQLITE_OK;
    return set_message(message, "the database is already keyed with another key");
  }
  auto cipher = std::make_unique<PageCipher>();
  if (!cipher->init(std::move(key))) return set_message(message, "the cipher could not be set up");

  // The salt of an existing file is its first 16 bytes; a new file gets a random one.
  sqlite3_int64 size = 0;
  int rc = s.real->pMethods->xFileSize(s.real, &size);
  if (rc != SQLITE_OK) return rc;
  unsigned char salt[kSaltSize];
  if (size >= kSaltSize) {
    rc = raw_read(s, salt, kSaltSize, 0);
    if (rc != SQLITE_OK) return rc;
  } else if (RAND_bytes(salt, kSaltSize) != 1) {
    ERR_clear_error();
    return set_message(message, "the random number generator failed");
  }
  if (!cipher->use_salt(salt)) return set_message(message, "the cipher could not be set up");
  s.own = std::move(cipher);
  return SQLITE_OK;
}

int answer_pragma(FileState& s, char** args) {
  const char* name = args[1];
  if (name == nullptr) return SQLITE_NOTFOUND;
  if (sqlite3_stricmp(name, "key") == 0) return apply_key(s, args[2], &args[0]);
  if (sqlite3_stricmp(name, "cipher_version") == 0) {
    args[0] = sqlite3_mprintf("%.*s", static_cast<int>(kCipherVersion.size()), kCipherVersion.data());
    return args[0] == nullptr ? SQLITE_NOMEM : SQLITE_OK;
  }
  if (sqlite3_stricmp(name, "rekey") == 0) {
    if (args[2] != nullptr) crypto::cleanse(args[2], std::strlen(args[2]));
    return set_message(&args[0], "rekey is not supported");
  }
  return SQLITE_NOTFOUND;
}

// -- io methods of files on disk

int x_close(sqlite3_file* file) {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  FileState* s = cf->state;
  int rc = SQLITE_OK;
  if (s->real != nullptr && s->real->pMethods != nullptr) rc = s->real->pMethods->xClose(s->real);
  delete s;
  cf->state = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = state_of(file);
  PageCipher* c = s.cipher();
  auto* out = static_cast<unsigned char*>(buf);
  if (c == nullptr) return raw_read(s, buf, amount, offset);
  switch (s.kind) {
    case Kind::main:
      return main_read(s, *c, out, amount, offset);
    case Kind::wal:
      return wal_read(s, *c, out, amount, offset);
    case Kind::journal:
      return journal_read(s, *c, out, amount, offset);
    default:
      return raw_read(s, buf, amount, offset);
  }
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = state_of(file);
  PageCipher* c = s.cipher();
  const auto* in = static_cast<const unsigned char*>(buf);
  if (c == nullptr) return raw_write(s, buf, amount, offset);
  switch (s.kind) {
    case Kind::main:
      return main_write(s, *c, in, amount, offset);
    case Kind::wal:
      return wal_write(s, *c, in, amount, offset);
    case Kind::journal:
      return journal_write(s, *c, in, amount, offset);
    default:
      return raw_write(s, buf, amount, offset);
  }
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  FileState& s = state_of(file);
  return s.real->pMethods->xTruncate(s.real, size);
}
int x_sync(sqlite3_file* file, int flags) {
  FileState& s = state_of(file);
  return s.real->pMethods->xSync(s.real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  FileState& s = state_of(file);
  return s.real->pMethods->xFileSize(s.real, size);
}
int x_lock(sqlite3_file* file, int level) {
  FileState& s = state_of(file);
  return s.real->pMethods->xLock(s.real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  FileState& s = state_of(file);
  return s.real->pMethods->xUnlock(s.real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  FileState& s = state_of(file);
  return s.real->pMethods->xCheckReservedLock(s.real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  FileState& s = state_of(file);
  if (op == SQLITE_FCNTL_PRAGMA && s.kind == Kind::main) {
    const int rc = answer_pragma(s, static_cast<char**>(arg));
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  if (op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) {
    s.checkpointing = op == SQLITE_FCNTL_CKPT_START;
    s.has_moving = false;
  }
  // Memory-mapped reads would bypass the cipher: the map size stays 0.
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return s.real->pMethods->xFileControl(s.real, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  FileState& s = state_of(file);
  return s.real->pMethods->xSectorSize(s.real);
}
int x_device_characteristics(sqlite3_file* file) {
  FileState& s = state_of(file);
  return s.real->pMethods->xDeviceCharacteristics(s.real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  FileState& s = state_of(file);
  return s.real->pMethods->xShmMap(s.real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  FileState& s = state_of(file);
  return s.real->pMethods->xShmLock(s.real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  FileState& s = state_of(file);
  s.real->pMethods->xShmBarrier(s.real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  FileState& s = state_of(file);
  return s.real->pMethods->xShmUnmap(s.real, delete_flag);
}

// Version 2: shared memory for the log index, but no xFetch, so SQLite never maps the file.
const sqlite3_io_methods kDiskMethods = {
    2,           x_close, x_read,     x_write,     x_truncate,    x_sync,      x_file_size,
    x_lock,      x_unlock, x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap,
    nullptr,     nullptr};

// -- temporary files, kept in memory so that nothing of them reaches the disk

int m_close(sqlite3_file* file) {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  delete cf->state;
  cf->state = nullptr;
  return SQLITE_OK;
}
int m_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  const std::vector<unsigned char>& data = state_of(file).memory;
  auto* out = static_cast<unsigned char*>(buf);
  const auto size = static_cast<sqlite3_int64>(data.size());
  const sqlite3_int64 available = offset >= size ? 0 : std::min<sqlite3_int64>(amount, size - offset);
  if (available > 0) std::memcpy(out, data.data() + offset, static_cast<std::size_t>(available));
  if (available == amount) return SQLITE_OK;
  std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
  return SQLITE_IOERR_SHORT_READ;
}
int m_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  std::vector<unsigned char>& data = state_of(file).memory;
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
  try {
    if (end > data.size()) data.resize(end);
  } catch (const std::bad_alloc&) {
    return SQLITE_IOERR_NOMEM;
  }
  std::memcpy(data.data() + offset, buf, static_cast<std::size_t>(amount));
  return SQLITE_OK;
}
int m_truncate(sqlite3_file* file, sqlite3_int64 size) {
  std::vector<unsigned char>& data = state_of(file).memory;
  if (static_cast<std::size_t>(size) < data.size()) {
    crypto::cleanse(data.data() + size, data.size() - static_cast<std::size_t>(size));
    data.resize(static_cast<std::size_t>(size));
  }
  return SQLITE_OK;
}
int m_sync(sqlite3_file*, int) { return SQLITE_OK; }
int m_file_size(sqlite3_file* file, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(state_of(file).memory.size());
  return SQLITE_OK;
}
int m_lock(sqlite3_file*, int) { return SQLITE_OK; }
int m_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int m_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int m_sector_size(sqlite3_file*) { return kPage; }
int m_device_characteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kMemoryMethods = {
    1,      m_close, m_read,         m_write,      m_truncate,   m_sync,
    m_file_size, m_lock, m_lock, m_check_reserved_lock, m_file_control, m_sector_size,
    m_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- The VFS ----

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  cf->base.pMethods = nullptr;
  cf->state = nullptr;
  auto* s = new (std::nothrow) FileState();
  if (s == nullptr) return SQLITE_NOMEM;

  constexpr int kTemporary =
      SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
  if (name == nullptr || (flags & kTemporary) != 0) {
    s->kind = Kind::memory;
    cf->state = s;
    cf->base.pMethods = &kMemoryMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }

  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    s->kind = Kind::main;
  } else if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0) {
    s->kind = (flags & SQLITE_OPEN_WAL) != 0 ? Kind::wal : Kind::journal;
    // The log and the journal follow their database's key, whenever it is set.
    sqlite3_file* db_file = sqlite3_database_file_object(name);
    if (db_file != nullptr && db_file->pMethods == &kDiskMethods) {
      FileState* db_state = reinterpret_cast<CryptFile*>(db_file)->state;
      if (db_state != nullptr && db_state->kind == Kind::main) s->main = db_state;
    }
    if (s->main == nullptr) s->kind = Kind::plain;
  }
  if (s->kind != Kind::plain) {
    s->buf.reset(new (std::nothrow) unsigned char[kFrameSize + kPage]);
    if (!s->buf) {
      delete s;
      return SQLITE_NOMEM;
    }
  }

  s->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHeaderSize);
  s->real->pMethods = nullptr;
  const int rc = g_root->xOpen(g_root, name, s->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (s->real->pMethods != nullptr) s->real->pMethods->xClose(s->real);
    delete s;
    return rc;
  }
  cf->state = s;
  cf->base.pMethods = &kDiskMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_root->xDelete(g_root, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_root->xAccess(g_root, name, flags, out); }
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_root->xFullPathname(g_root, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_root->xDlOpen(g_root, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_root->xDlError(g_root, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_root->xDlSym(g_root, handle, symbol); }
void v_dl_close(sqlite3_vfs*, void* handle) { g_root->xDlClose(g_root, handle); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_root->xRandomness(g_root, n, out); }
int v_sleep(sqlite3_vfs*, int microseconds) { return g_root->xSleep(g_root, microseconds); }
int v_current_time(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_root->xGetLastError != nullptr ? g_root->xGetLastError(g_root, n, out) : 0;
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_root->xCurrentTimeInt64(g_root, out); }
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_root->xSetSystemCall(g_root, name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) { return g_root->xGetSystemCall(g_root, name); }
const char* v_next_system_call(sqlite3_vfs*, const char* name) { return g_root->xNextSystemCall(g_root, name); }

constexpr const char* kVfsName = "kovra";

}  // namespace

const char* crypt_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    g_root = sqlite3_vfs_find(nullptr);
    g_vfs.iVersion = std::min(g_root->iVersion, 3);
    g_vfs.szOsFile = static_cast<int>(kFileHeaderSize) + g_root->szOsFile;
    g_vfs.mxPathname = g_root->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full_pathname;
    g_vfs.xDlOpen = v_dl_open;
    g_vfs.xDlError = v_dl_error;
    g_vfs.xDlSym = v_dl_sym;
    g_vfs.xDlClose = v_dl_close;
    g_vfs.xRandomness = v_randomness;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_current_time;
    g_vfs.xGetLastError = v_get_last_error;
    if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = v_current_time_int64;
    if (g_vfs.iVersion >= 3) {
      g_vfs.xSetSystemCall = v_set_system_call;
      g_vfs.xGetSystemCall = v_get_system_call;
      g_vfs.xNextSystemCall = v_next_system_call;
    }
    sqlite3_vfs_register(&g_vfs, 0);
  });
  return kVfsName;
}

}  // namespace kovra::sqlite
