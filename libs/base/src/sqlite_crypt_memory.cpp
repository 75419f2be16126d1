// Temporary files (sorts, temporary tables, statement journals), kept in memory so that nothing of
// them reaches the disk.

#include <algorithm>
#include <cstring>
#include <new>

#include "sqlite_crypt_file.hpp"

namespace kovra::sqlite::crypt {
namespace {

// The bytes belong to the handle's state, so the reference is valid only until m_close deletes
// that state.
std::vector<unsigned char>& data_of(sqlite3_file* file) noexcept { return state_of(file).memory; }

// Deleting the state drops the file's content with it; the null left behind makes a repeated close
// delete nothing.
int m_close(sqlite3_file* file) noexcept {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  delete cf->state;
  cf->state = nullptr;
  return SQLITE_OK;
}

int m_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) noexcept {
  const std::vector<unsigned char>& data = data_of(file);
  auto* out = static_cast<unsigned char*>(buf);
  const auto size = static_cast<sqlite3_int64>(data.size());
  // With 100 bytes held, a read of 20 at offset 90 copies 10, zeroes the other 10 and reports a
  // short read.
  const sqlite3_int64 available = offset >= size ? 0 : std::min<sqlite3_int64>(amount, size - offset);
  if (available > 0) std::memcpy(out, data.data() + offset, static_cast<std::size_t>(available));
  if (available == amount) return SQLITE_OK;
  // SQLite requires the unread tail of a short read to be zeroed.
  std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
  return SQLITE_IOERR_SHORT_READ;
}

int m_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) noexcept {
  std::vector<unsigned char>& data = data_of(file);
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(amount);
  try {
    // Growth fills with zeros, so a gap reads as zeros: 4 bytes written at 20 into a 10-byte file
    // zero bytes 10 to 19.
    if (end > data.size()) data.resize(end);
  } catch (...) {
    // An exception leaving a noexcept function would end the process; a failed resize leaves the
    // old content as it was.
    return SQLITE_IOERR_NOMEM;
  }
  std::memcpy(data.data() + offset, buf, static_cast<std::size_t>(amount));
  return SQLITE_OK;
}

int m_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  std::vector<unsigned char>& data = data_of(file);
  if (static_cast<std::size_t>(size) < data.size()) {
    // Wiped before the resize, because a shrinking vector keeps its allocation and the cut bytes
    // would stay in it. A larger size changes nothing.
    crypto::cleanse(data.data() + size, data.size() - static_cast<std::size_t>(size));
    data.resize(static_cast<std::size_t>(size));
  }
  return SQLITE_OK;
}

int m_sync(sqlite3_file*, int) noexcept { return SQLITE_OK; }
int m_file_size(sqlite3_file* file, sqlite3_int64* size) noexcept {
  *size = static_cast<sqlite3_int64>(data_of(file).size());
  return SQLITE_OK;
}
int m_lock(sqlite3_file*, int) noexcept { return SQLITE_OK; }
int m_check_reserved_lock(sqlite3_file*, int* out) noexcept {
  *out = 0;
  return SQLITE_OK;
}
int m_file_control(sqlite3_file*, int, void*) noexcept { return SQLITE_NOTFOUND; }
int m_sector_size(sqlite3_file*) noexcept { return kPage; }
int m_device_characteristics(sqlite3_file*) noexcept { return 0; }

}  // namespace

// Version 1 tells SQLite to use neither the shared-memory nor the mapping methods, hence the
// nulls. m_lock serves as both lock and unlock.
const sqlite3_io_methods kMemoryMethods = {
    1,      m_close, m_read,         m_write,      m_truncate,   m_sync,
    m_file_size, m_lock, m_lock, m_check_reserved_lock, m_file_control, m_sector_size,
    m_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace kovra::sqlite::crypt
