// The main database file: every page encrypted in place of the plaintext page.

#include <algorithm>
#include <cstring>

#include "sqlite_crypt_file.hpp"

namespace kovra::sqlite::crypt {
namespace {

bool page_number(sqlite3_int64 index, std::uint32_t& pgno) noexcept {
  if (index < 0 || index >= 0xffffffffLL) return false;
  pgno = static_cast<std::uint32_t>(index + 1);
  return true;
}

}  // namespace

int main_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept {
  bool short_read = false;
  while (amount > 0) {
    const sqlite3_int64 index = offset / kPage;
    const int within = static_cast<int>(offset % kPage);
    const int n = std::min(amount, kPage - within);
    std::uint32_t pgno = 0;
    if (!page_number(index, pgno)) return SQLITE_IOERR_READ;
    // Whole pages are read and decrypted in the caller's buffer; parts of a page (the header that
    // SQLite reads alone) come from the whole decrypted page.
    unsigned char* page = (within == 0 && n == kPage) ? out : s.page();
    int rc = raw_read(s, page, kPage, index * kPage);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      sqlite3_int64 size = 0;
      rc = s.real->pMethods->xFileSize(s.real, &size);
      if (rc != SQLITE_OK) return rc;
      // A page cut short cannot be authenticated; a page past the end reads as zeros, as SQLite
      // expects of a short read.
      if (size > index * kPage) return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
      std::memset(out, 0, static_cast<std::size_t>(n));
      short_read = true;
    } else if (rc != SQLITE_OK) {
      return rc;
    } else {
      rc = c.decrypt(pgno, page, page);
      if (rc != SQLITE_OK) return rc;
      if (page != out) std::memcpy(out, page + within, static_cast<std::size_t>(n));
    }
    out += n;
    offset += n;
    amount -= n;
  }
  return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept {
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
      // The checkpoint's copy of an authenticated log frame: already this page's image.
      s.has_moving = false;
      rc = raw_write(s, in, kPage, index * kPage);
    } else if (within == 0 && n == kPage) {
      rc = c.encrypt(pgno, in, page);
      if (rc == SQLITE_OK) rc = raw_write(s, page, kPage, index * kPage);
    } else {
      // SQLite writes whole pages; a part of a page is merged into the page the file holds.
      rc = main_read(s, c, page, kPage, index * kPage);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
      std::memcpy(page + within, in, static_cast<std::size_t>(n));
      rc = c.encrypt(pgno, page, page);
      if (rc == SQLITE_OK) rc = raw_write(s, page, kPage, index * kPage);
    }
    if (rc != SQLITE_OK) return rc;
    in += n;
    offset += n;
    amount -= n;
  }
  return SQLITE_OK;
}

}  // namespace kovra::sqlite::crypt
