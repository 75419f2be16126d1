// The rollback journal: a record is a 4-byte page number, the page and a 4-byte checksum, after
// journal headers aligned to sectors, so page images are exactly the page-sized accesses at
// offsets of 4 modulo 8 (headers start at multiples of the sector size). Pages are encrypted under
// their page numbers, and the checksum on disk covers the ciphertext, as SQLCipher 4 writes it.
//
// The checksum is the header's nonce plus every 200th byte of the page: SQLite's value over the
// plaintext and the disk's over the ciphertext differ by what the page's sampled bytes add, so
// the word is translated without knowing the nonce.

#include <cstring>

#include "sqlite_crypt_file.hpp"

namespace kovra::sqlite::crypt {
namespace {

constexpr int kSectorAlignment = 512;  // journal headers start at multiples of the sector size

bool journal_page(int amount, sqlite3_int64 offset) noexcept {
  return amount == kPage && offset >= 4 && offset % 8 == 4;
}

// The checksum word of the page read or written last: `offset` is where the word is.
bool checksum_word(const JournalState& j, int amount, sqlite3_int64 offset) noexcept {
  return amount == 4 && j.page_offset >= 0 && offset == j.page_offset + kPage;
}

// SQLite reads a header's nonce as one word 12 bytes into the header.
int read_word(FileState& s, unsigned char* out, sqlite3_int64 offset) noexcept {
  const int rc = raw_read(s, out, 4, offset);
  if (rc != SQLITE_OK || offset < 12 || (offset - 12) % kSectorAlignment != 0) return rc;
  unsigned char magic[sizeof kJournalMagic];
  if (raw_read(s, magic, sizeof magic, offset - 12) == SQLITE_OK &&
      std::memcmp(magic, kJournalMagic, sizeof magic) == 0) {
    s.journal.nonce_known = true;
    s.journal.nonce = get_be32(out);
  }
  return rc;
}

// The checksum word SQLite checks the page it was handed against. A page that did not
// authenticate was handed over as zeros: its record is torn by a crash when the disk's checksum
// does not hold either (SQLite then ends the playback there, as for a torn plaintext record), and
// altered when it does.
int read_checksum(FileState& s, unsigned char* out, sqlite3_int64 offset) noexcept {
  JournalState& j = s.journal;
  j.page_offset = -1;
  const int rc = raw_read(s, out, 4, offset);
  if (rc != SQLITE_OK) return rc;
  const std::uint32_t disk = get_be32(out);
  if (!j.page_authentic) {
    if (!j.nonce_known || disk == j.nonce + j.disk_samples) return SQLITE_CORRUPT;
    put_be32(out, j.nonce + 1);
    return SQLITE_OK;
  }
  put_be32(out, disk + j.plain_minus_disk);
  return SQLITE_OK;
}

}  // namespace

std::uint32_t journal_checksum(std::uint32_t nonce, const unsigned char* page) noexcept {
  std::uint32_t sum = nonce;
  for (int i = kPage - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

int journal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept {
  JournalState& j = s.journal;
  if (checksum_word(j, amount, offset)) return read_checksum(s, out, offset);
  if (amount == 4) return read_word(s, out, offset);
  if (!journal_page(amount, offset)) return raw_read(s, out, amount, offset);
  j.page_offset = -1;
  unsigned char* record = s.frame();
  int rc = raw_read(s, record, 4 + kPage, offset - 4);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, kPage);
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  j.disk_samples = journal_checksum(0, record + 4);
  rc = c.decrypt(get_be32(record), record + 4, out);
  j.page_offset = offset;
  j.page_authentic = rc == SQLITE_OK;
  if (rc == SQLITE_OK) {
    j.plain_minus_disk = journal_checksum(0, out) - j.disk_samples;
    return SQLITE_OK;
  }
  if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) return rc;
  // Decided when SQLite reads the record's checksum (it may skip the record before that).
  std::memset(out, 0, kPage);
  return SQLITE_OK;
}

int journal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept {
  JournalState& j = s.journal;
  if (checksum_word(j, amount, offset)) {
    j.page_offset = -1;
    unsigned char word[4];
    put_be32(word, get_be32(in) - j.plain_minus_disk);
    return raw_write(s, word, sizeof word, offset);
  }
  if (amount == 4) {
    j.word_offset = offset;
    j.word = get_be32(in);
  }
  if (!journal_page(amount, offset)) return raw_write(s, in, amount, offset);
  std::uint32_t pgno = 0;
  if (j.word_offset == offset - 4) {
    pgno = j.word;
  } else {
    unsigned char number[4];
    const int rc = raw_read(s, number, sizeof number, offset - 4);
    if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    pgno = get_be32(number);
  }
  const int rc = c.encrypt(pgno, in, s.page());
  if (rc != SQLITE_OK) return rc;
  j.page_offset = offset;
  j.plain_minus_disk = journal_checksum(0, in) - journal_checksum(0, s.page());
  return raw_write(s, s.page(), kPage, offset);
}

}  // namespace kovra::sqlite::crypt
