// The encrypting VFS: opens files through the platform's default VFS and routes every access of a
// keyed database, its log and its journal through the transforms of its kind. Every callback runs
// inside SQLite's C frames, so none throws; allocation failures become SQLITE_NOMEM.

#include "kovra/base/sqlite_crypt.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "sqlite_crypt_file.hpp"
#include "sqlite_test_trace.hpp"

namespace kovra::sqlite {
namespace crypt {

FileState::~FileState() {
  if (writeback_fd >= 0) ::close(writeback_fd);
  if (buf) crypto::cleanse(buf.get(), kBufferSize);
  if (moving) crypto::cleanse(moving.get(), kPage);
  if (!memory.empty()) crypto::cleanse(memory.data(), memory.size());
}

}  // namespace crypt

namespace {

using namespace crypt;

sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_vfs{};
std::atomic<std::uint64_t> g_syncs{0};

// A database file's key is checked once, before SQLite first relies on the file: as it takes its
// first lock, or at its first access without one (a connection opened with nolock=1).
int ensure_key_checked(FileState& s) noexcept {
  if (s.kind != Kind::main || !s.own || s.key_checked) return SQLITE_OK;
  const int rc = check_key(s, *s.own);
  if (rc == SQLITE_OK) s.key_checked = true;
  return rc;
}

// A large commit's frames (and a checkpoint's pages) go to the disk while the rest of them are
// still being encrypted: every 4 MiB written to a keyed log or database is handed to the kernel's
// write-back at once, so the sync that ends the commit or the checkpoint waits for the last
// stretch only. Smaller writes are left whole to that sync. The sync itself is unchanged.
constexpr sqlite3_int64 kWritebackStretch = 4 << 20;

void start_writeback(FileState& s, sqlite3_int64 offset, int amount) noexcept {
  if (s.writeback_fd < 0) return;
  const sqlite3_int64 end = offset + amount;
  const bool empty = s.unstarted_end <= s.unstarted_begin;
  s.unstarted_begin = empty ? offset : std::min(s.unstarted_begin, offset);
  s.unstarted_end = empty ? end : std::max(s.unstarted_end, end);
  if (s.unstarted_end - s.unstarted_begin < kWritebackStretch) return;
  (void)::sync_file_range(s.writeback_fd, s.unstarted_begin, s.unstarted_end - s.unstarted_begin,
                          SYNC_FILE_RANGE_WRITE);
  s.unstarted_begin = s.unstarted_end = 0;
}

// Settles a log frame header SQLite wrote alone before anything else happens to the log.
int settle(FileState& s) noexcept {
  if (s.kind != Kind::wal) return SQLITE_OK;
  PageCipher* c = s.cipher();
  return c == nullptr ? SQLITE_OK : wal_settle(s, *c);
}

int x_close(sqlite3_file* file) noexcept {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  FileState* s = cf->state;
  int rc = settle(*s);
  if (s->real != nullptr && s->real->pMethods != nullptr) {
    const int closed = s->real->pMethods->xClose(s->real);
    if (rc == SQLITE_OK) rc = closed;
  }
  delete s;
  cf->state = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) noexcept {
  FileState& s = state_of(file);
  PageCipher* c = s.cipher();
  auto* out = static_cast<unsigned char*>(buf);
  if (c == nullptr) return raw_read(s, buf, amount, offset);
  switch (s.kind) {
    case Kind::main: {
      const int rc = ensure_key_checked(s);
      return rc != SQLITE_OK ? rc : main_read(s, *c, out, amount, offset);
    }
    case Kind::wal:
      return wal_read(s, *c, out, amount, offset);
    case Kind::journal:
      return journal_read(s, *c, out, amount, offset);
    default:
      return raw_read(s, buf, amount, offset);
  }
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) noexcept {
  if (detail::disk_full_for_test()) return SQLITE_FULL;
  FileState& s = state_of(file);
  PageCipher* c = s.cipher();
  const auto* in = static_cast<const unsigned char*>(buf);
  if (c == nullptr) return raw_write(s, buf, amount, offset);
  switch (s.kind) {
    case Kind::main: {
      int rc = ensure_key_checked(s);
      if (rc == SQLITE_OK) rc = main_write(s, *c, in, amount, offset);
      if (rc == SQLITE_OK) start_writeback(s, offset, amount);
      return rc;
    }
    case Kind::wal: {
      const int rc = wal_write(s, *c, in, amount, offset);
      if (rc == SQLITE_OK) start_writeback(s, offset, amount);
      return rc;
    }
    case Kind::journal:
      return journal_write(s, *c, in, amount, offset);
    default:
      return raw_write(s, buf, amount, offset);
  }
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  FileState& s = state_of(file);
  const int rc = settle(s);
  if (rc != SQLITE_OK) return rc;
  if (s.kind == Kind::wal) wal_forget(s);
  if (s.kind == Kind::journal) s.journal = JournalState{};
  s.unstarted_begin = s.unstarted_end = 0;
  return s.real->pMethods->xTruncate(s.real, size);
}
int x_sync(sqlite3_file* file, int flags) noexcept {
  FileState& s = state_of(file);
  const int rc = settle(s);
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  s.unstarted_begin = s.unstarted_end = 0;
  return rc != SQLITE_OK ? rc : s.real->pMethods->xSync(s.real, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) noexcept {
  FileState& s = state_of(file);
  const int rc = settle(s);
  return rc != SQLITE_OK ? rc : s.real->pMethods->xFileSize(s.real, size);
}
int x_lock(sqlite3_file* file, int level) noexcept {
  FileState& s = state_of(file);
  int rc = s.real->pMethods->xLock(s.real, level);
  if (rc != SQLITE_OK) return rc;
  s.lock_level = std::max(s.lock_level, level);
  rc = ensure_key_checked(s);
  if (rc != SQLITE_OK) {
    // Refused before SQLite reads a page, recovers a log or rolls back a journal.
    s.real->pMethods->xUnlock(s.real, SQLITE_LOCK_NONE);
    s.lock_level = SQLITE_LOCK_NONE;
  }
  return rc;
}
int x_unlock(sqlite3_file* file, int level) noexcept {
  FileState& s = state_of(file);
  s.lock_level = std::min(s.lock_level, level);
  return s.real->pMethods->xUnlock(s.real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) noexcept {
  FileState& s = state_of(file);
  return s.real->pMethods->xCheckReservedLock(s.real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) noexcept {
  FileState& s = state_of(file);
  if (op == SQLITE_FCNTL_PRAGMA && s.kind == Kind::main) {
    const int rc = answer_pragma(s, static_cast<char**>(arg));
    if (rc != SQLITE_NOTFOUND) return rc;
  }
  if (op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) {
    s.checkpointing = op == SQLITE_FCNTL_CKPT_START;
    s.log_verified = false;
    s.has_moving = false;
  }
  // Memory-mapped reads would bypass the cipher: the map size stays 0.
  if (op == SQLITE_FCNTL_MMAP_SIZE) {
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  return s.real->pMethods->xFileControl(s.real, op, arg);
}
int x_sector_size(sqlite3_file* file) noexcept {
  FileState& s = state_of(file);
  return s.real->pMethods->xSectorSize(s.real);
}
int x_device_characteristics(sqlite3_file* file) noexcept {
  FileState& s = state_of(file);
  return s.real->pMethods->xDeviceCharacteristics(s.real);
}
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) noexcept {
  FileState& s = state_of(file);
  return s.real->pMethods->xShmMap(s.real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) noexcept {
  FileState& s = state_of(file);
  const int rc = s.real->pMethods->xShmLock(s.real, offset, n, flags);
  // Slot 0 is the log's write lock.
  if (rc == SQLITE_OK && offset == 0 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) ++s.write_epoch;
  return rc;
}
void x_shm_barrier(sqlite3_file* file) noexcept {
  FileState& s = state_of(file);
  s.real->pMethods->xShmBarrier(s.real);
}
int x_shm_unmap(sqlite3_file* file, int delete_flag) noexcept {
  FileState& s = state_of(file);
  return s.real->pMethods->xShmUnmap(s.real, delete_flag);
}

// Version 2: shared memory for the log index, but no xFetch, so SQLite never maps the file.
const sqlite3_io_methods kDiskMethods = {
    2,           x_close, x_read,     x_write,     x_truncate,    x_sync,      x_file_size,
    x_lock,      x_unlock, x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap,
    nullptr,     nullptr};

// A database file is created readable by its owner only; SQLite gives its log, journal and
// shared-memory file the database's permissions.
void create_private(const char* name) noexcept {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) noexcept {
  auto* cf = reinterpret_cast<CryptFile*>(file);
  cf->base.pMethods = nullptr;
  cf->state = nullptr;
  std::unique_ptr<FileState> s(new (std::nothrow) FileState());
  if (!s) return SQLITE_NOMEM;

  constexpr int kTemporary =
      SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
  if (name == nullptr || (flags & kTemporary) != 0) {
    s->kind = Kind::memory;
    cf->state = s.release();
    cf->base.pMethods = &kMemoryMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }

  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    s->kind = Kind::main;
    try {
      s->path = name;
    } catch (...) {
      return SQLITE_NOMEM;
    }
    if ((flags & SQLITE_OPEN_CREATE) != 0) create_private(name);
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
    s->buf.reset(new (std::nothrow) unsigned char[FileState::kBufferSize]);
    if (!s->buf) return SQLITE_NOMEM;
  }

  s->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileHeaderSize);
  s->real->pMethods = nullptr;
  const int rc = g_root->xOpen(g_root, name, s->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (s->real->pMethods != nullptr) s->real->pMethods->xClose(s->real);
    return rc;
  }
  if (s->kind == Kind::wal || s->kind == Kind::main) s->writeback_fd = ::open(name, O_RDONLY | O_CLOEXEC);
  cf->state = s.release();
  cf->base.pMethods = &kDiskMethods;
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) noexcept { return g_root->xDelete(g_root, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) noexcept {
  return g_root->xAccess(g_root, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) noexcept {
  return g_root->xFullPathname(g_root, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) noexcept { return g_root->xDlOpen(g_root, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) noexcept { g_root->xDlError(g_root, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol) noexcept)(void) {
  return g_root->xDlSym(g_root, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) noexcept { g_root->xDlClose(g_root, handle); }
int v_randomness(sqlite3_vfs*, int n, char* out) noexcept { return g_root->xRandomness(g_root, n, out); }
int v_sleep(sqlite3_vfs*, int microseconds) noexcept { return g_root->xSleep(g_root, microseconds); }
int v_current_time(sqlite3_vfs*, double* out) noexcept { return g_root->xCurrentTime(g_root, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) noexcept {
  return g_root->xGetLastError != nullptr ? g_root->xGetLastError(g_root, n, out) : 0;
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) noexcept { return g_root->xCurrentTimeInt64(g_root, out); }
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) noexcept {
  return g_root->xSetSystemCall(g_root, name, call);
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) noexcept {
  return g_root->xGetSystemCall(g_root, name);
}
const char* v_next_system_call(sqlite3_vfs*, const char* name) noexcept {
  return g_root->xNextSystemCall(g_root, name);
}

constexpr const char* kVfsName = "kovra";

}  // namespace

std::uint64_t crypt_sync_count() noexcept { return g_syncs.load(std::memory_order_relaxed); }

const char* crypt_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the memory statistics (nothing reads them) an allocation takes no global lock:
    // opening a database allocates for every object of its schema. A no-op once SQLite is set up.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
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
