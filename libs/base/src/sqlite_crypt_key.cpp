// The pragmas of the format, and the check that a key is the database's before SQLite does
// anything with the files: a wrong key must change and delete nothing (no recovery of the log, no
// rollback of a hot journal, no checkpoint).

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "kovra/base/ascii.hpp"
#include "sqlite_crypt_file.hpp"

namespace kovra::sqlite::crypt {
namespace {

enum class Evidence { none, key_fits, key_fails };

int set_message(char** slot, const char* text) noexcept {
  *slot = sqlite3_mprintf("%s", text);
  return SQLITE_ERROR;
}

// A companion file of the database (its log or journal), read directly: SQLite has not opened it
// yet when the key is checked.
class Companion {
 public:
  Companion(const std::string& database, const char* suffix) noexcept {
    std::string name;
    try {
      name = database + suffix;
    } catch (...) {
      return;
    }
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  }
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  ~Companion() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether `n` bytes at `offset` could be read.
  bool read(unsigned char* out, int n, off_t offset) const noexcept {
    if (fd_ < 0) return false;
    int done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(n - done), offset + done);
      if (got <= 0) return false;
      done += static_cast<int>(got);
    }
    return true;
  }
  bool has_content() const noexcept {
    unsigned char byte = 0;
    return read(&byte, 1, 0);
  }

 private:
  int fd_ = -1;
};

Evidence verdict(int rc) noexcept {
  if (rc == SQLITE_OK) return Evidence::key_fits;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT ? Evidence::key_fails : Evidence::none;
}

// The first frame of the log, when it was written whole (its checksum holds).
Evidence log_evidence(FileState& s, PageCipher& c) noexcept {
  const Companion log(s.path, "-wal");
  unsigned char header[kWalHeaderSize];
  unsigned char* frame = s.walk();
  if (!log.read(header, kWalHeaderSize, 0) || !log.read(frame, kFrameSize, kWalHeaderSize)) return Evidence::none;
  const std::uint32_t magic = get_be32(header);
  if ((magic & ~1u) != 0x377f0682) return Evidence::none;
  const bool big_endian = (magic & 1u) != 0;
  const Checksum header_sum{get_be32(header + 24), get_be32(header + 28)};
  if (wal_checksum(big_endian, header, 24, {}) != header_sum) return Evidence::none;
  const Checksum sum =
      wal_checksum(big_endian, frame + kFrameHeaderSize, kPage, wal_checksum(big_endian, frame, 8, header_sum));
  const std::uint32_t pgno = get_be32(frame);
  if (std::memcmp(frame + 8, header + 16, 8) != 0 || sum != Checksum{get_be32(frame + 16), get_be32(frame + 20)} ||
      pgno == 0) {
    return Evidence::none;
  }
  return verdict(c.authenticate(pgno, frame + kFrameHeaderSize));
}

// The first record of a hot journal, when it was written whole (its checksum holds).
Evidence journal_evidence(FileState& s, PageCipher& c) noexcept {
  const Companion journal(s.path, "-journal");
  unsigned char header[28];
  if (!journal.read(header, sizeof header, 0) || std::memcmp(header, kJournalMagic, sizeof kJournalMagic) != 0) {
    return Evidence::none;
  }
  const std::uint32_t nonce = get_be32(header + 12);
  const std::uint32_t sector = get_be32(header + 20);
  if (get_be32(header + 24) != static_cast<std::uint32_t>(kPage) || sector < 512 || sector > 65536) {
    return Evidence::none;
  }
  unsigned char* record = s.walk();
  if (!journal.read(record, 4 + kPage + 4, static_cast<off_t>(sector))) return Evidence::none;
  const std::uint32_t pgno = get_be32(record);
  if (pgno == 0 || journal_checksum(nonce, record + 4) != get_be32(record + 4 + kPage)) return Evidence::none;
  return verdict(c.authenticate(pgno, record + 4));
}

// Page 1 of an empty database in the encrypted format, as SQLite itself lays out a new file.
void empty_first_page(unsigned char* page) noexcept {
  std::memset(page, 0, kPage);
  std::memcpy(page, "SQLite format 3", 16);
  page[16] = kPage >> 8;
  page[18] = 1;  // write and read versions: legacy (rollback journal)
  page[19] = 1;
  page[20] = kReserve;
  page[21] = 64;  // payload fractions
  page[22] = 32;
  page[23] = 32;
  put_be32(page + 24, 1);  // change counter
  put_be32(page + 28, 1);  // size in pages
  put_be32(page + 92, 1);  // the change counter the size is valid for
  put_be32(page + 96, static_cast<std::uint32_t>(sqlite3_libversion_number()));
  page[100] = 0x0d;  // an empty table leaf: the schema table
  page[105] = static_cast<unsigned char>((kPage - kReserve) >> 8);
  page[106] = static_cast<unsigned char>(kPage - kReserve);
}

// A new, empty file gets its first page at once, so SQLite reads the 80 reserved bytes from the
// file whichever way the key was given (SQLite only asks for them itself on request). Done under
// an exclusive lock, and only when nothing else of the database exists.
void create_first_page(FileState& s, PageCipher& c) noexcept {
  if (s.lock_level != SQLITE_LOCK_NONE || Companion(s.path, "-wal").has_content() ||
      Companion(s.path, "-journal").has_content()) {
    return;
  }
  sqlite3_file* f = s.real;
  if (f->pMethods->xLock(f, SQLITE_LOCK_SHARED) != SQLITE_OK) return;
  sqlite3_int64 size = -1;
  if (f->pMethods->xLock(f, SQLITE_LOCK_RESERVED) == SQLITE_OK &&
      f->pMethods->xLock(f, SQLITE_LOCK_EXCLUSIVE) == SQLITE_OK && f->pMethods->xFileSize(f, &size) == SQLITE_OK &&
      size == 0) {
    unsigned char* page = s.page();
    empty_first_page(page);
    if (c.encrypt(1, page, page) == SQLITE_OK) (void)raw_write(s, page, kPage, 0);
  }
  f->pMethods->xUnlock(f, SQLITE_LOCK_NONE);
}

int apply_key(FileState& s, char* value, char** message) noexcept {
  const std::size_t length = value == nullptr ? 0 : std::strlen(value);
  unsigned char raw[kKeySize];
  bool valid = length == 3 + 2 * kKeySize && (value[0] == 'x' || value[0] == 'X') && value[1] == '\'' &&
               value[length - 1] == '\'';
  for (int i = 0; valid && i < kKeySize; ++i) {
    const int hi = ascii::hex_value(value[2 + 2 * i]);
    const int lo = ascii::hex_value(value[3 + 2 * i]);
    valid = hi >= 0 && lo >= 0;
    if (valid) raw[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // SQLite's copy of the pragma's argument is freed after this call; wipe it first.
  crypto::cleanse(value, length);
  crypto::SecretBuffer key;
  try {
    if (valid) key = crypto::SecretBuffer(std::string_view(reinterpret_cast<const char*>(raw), kKeySize));
  } catch (...) {
    crypto::cleanse(raw, sizeof raw);
    return SQLITE_NOMEM;
  }
  crypto::cleanse(raw, sizeof raw);
  if (!valid) return set_message(message, "the key must be a raw 256-bit key written as x'<64 hexadecimal digits>'");
  if (s.own) {
    if (s.own->same_key(key)) return SQLITE_OK;
    return set_message(message, "the database is already keyed with another key");
  }
  std::unique_ptr<PageCipher> cipher(new (std::nothrow) PageCipher());
  if (!cipher) return SQLITE_NOMEM;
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
  s.key_checked = false;
  if (size == 0) create_first_page(s, *s.own);
  return SQLITE_OK;
}

}  // namespace

int answer_pragma(FileState& s, char** args) noexcept {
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

int check_key(FileState& s, PageCipher& c) noexcept {
  sqlite3_int64 size = 0;
  int rc = s.real->pMethods->xFileSize(s.real, &size);
  if (rc != SQLITE_OK) return rc;
  if (size >= kPage) {
    unsigned char* page = s.page();
    rc = raw_read(s, page, kPage, 0);
    if (rc != SQLITE_OK) return rc;
    rc = c.decrypt(1, page, page);
    crypto::cleanse(page, kPage);
    if (rc == SQLITE_OK) return SQLITE_OK;
    if (rc != SQLITE_NOTADB) return rc;
  }
  // No sound page 1: a crash may have torn it while the log or the journal holds its good image.
  Evidence evidence = log_evidence(s, c);
  if (evidence == Evidence::none) evidence = journal_evidence(s, c);
  if (evidence == Evidence::key_fits) return SQLITE_OK;
  if (evidence == Evidence::none && size == 0) return SQLITE_OK;
  return SQLITE_NOTADB;
}

}  // namespace kovra::sqlite::crypt
