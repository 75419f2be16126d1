#pragma once
// The state of one file opened through the encrypting VFS, and the transforms between what SQLite
// reads and writes and what the disk holds, one module per kind of file. Internal to the VFS.
//
// Every function here runs inside SQLite's C frames: none throws.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_crypt_page.hpp"

namespace kovra::sqlite::crypt {

// The write-ahead log: a 32-byte header, then frames of a 24-byte header and one page.
inline constexpr int kWalHeaderSize = 32;
inline constexpr int kFrameHeaderSize = 24;
inline constexpr int kFrameSize = kFrameHeaderSize + kPage;

enum class Kind { main, wal, journal, plain, memory };

// The log's running checksum, two 32-bit words.
struct Checksum {
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  bool operator==(const Checksum&) const = default;
};

// What a log connection keeps between SQLite's calls.
struct WalState {
  // The log header as last read or written: the checksum byte order, the salts, the checksum.
  bool header_known = false;
  bool big_endian = false;
  unsigned char salts[8] = {};
  Checksum header_sum;
  // The frame SQLite is writing, assembled here until its page is complete: its header written
  // alone (a checksum rewrite) is settled by the next call that is not its page.
  sqlite3_int64 pending_offset = -1;
  int pending_end = 0;
  // The latest frame whose checksum on disk and checksum as SQLite sees it are both known.
  sqlite3_int64 known_offset = -1;
  unsigned char known_salts[8] = {};
  Checksum known_disk;
  Checksum known_plain;
  std::uint64_t known_epoch = 0;  // the database's write epoch when it was learned
  bool walking = false;  // reading the log from its start to learn a plaintext checksum
  // The frames a checkpoint authenticated, by frame number.
  std::vector<bool> verified;
};

// What a rollback journal connection keeps between SQLite's calls.
struct JournalState {
  // The latest 4-byte word written: SQLite writes a page's number just before the page.
  sqlite3_int64 word_offset = -1;
  std::uint32_t word = 0;
  // The latest page image read or written, and the difference between its checksum as SQLite sees
  // it and as the disk holds it (the checksum word follows the page).
  sqlite3_int64 page_offset = -1;
  std::uint32_t plain_minus_disk = 0;
  bool page_authentic = true;
  std::uint32_t disk_samples = 0;  // what the page's sampled bytes add on disk
  // The checksum seed of the journal header SQLite read last.
  bool nonce_known = false;
  std::uint32_t nonce = 0;
};

struct FileState {
  Kind kind = Kind::plain;
  std::string path;                      // the database's path, for a main database
  sqlite3_file* real = nullptr;          // the default VFS's file (none for memory files)
  FileState* main = nullptr;             // the database of a log or journal, when it is ours
  std::unique_ptr<PageCipher> own;       // a main database's cipher, once keyed
  std::unique_ptr<unsigned char[]> buf;  // kBufferSize bytes of scratch for pages and frames
  int lock_level = SQLITE_LOCK_NONE;
  // Advanced whenever this connection takes the log's write lock: while it holds it, no other
  // connection writes the log, so what it learned of its own frames since stays true.
  std::uint64_t write_epoch = 0;
  // Whether the key has been shown to be the database's (checked as SQLite first locks the file).
  bool key_checked = false;
  WalState wal;
  JournalState journal;
  std::vector<unsigned char> memory;  // the content of a memory file
  // A checkpoint copies pages from the log into the database: a frame's image already is the
  // database's image of that page (same cipher, same page number), so once the log has been
  // authenticated it is moved as it is. Set on a main database between SQLite's checkpoint-start
  // and checkpoint-done file controls; `moving` is the image last read for the copy.
  bool checkpointing = false;
  bool log_verified = false;
  bool has_moving = false;
  std::uint32_t moving_pgno = 0;
  std::unique_ptr<unsigned char[]> moving;
  // A descriptor of the file's own for starting the kernel's write-back early (-1: none), and the
  // bytes written since it was last started or the file was synced.
  int writeback_fd = -1;
  sqlite3_int64 unstarted_begin = 0;
  sqlite3_int64 unstarted_end = 0;

  // Scratch layout: the frame being assembled, an output frame, a frame for walks.
  static constexpr int kBufferSize = 3 * kFrameSize;

  ~FileState();

  PageCipher* cipher() const noexcept {
    if (kind == Kind::main) return own.get();
    if ((kind == Kind::wal || kind == Kind::journal) && main != nullptr) return main->own.get();
    return nullptr;
  }
  unsigned char* pending() noexcept { return buf.get(); }
  unsigned char* frame() noexcept { return buf.get() + kFrameSize; }
  unsigned char* walk() noexcept { return buf.get() + 2 * kFrameSize; }
  unsigned char* page() noexcept { return frame() + kFrameHeaderSize; }
};

// What SQLite allocates for a file of the VFS: our methods, then the state (the default VFS's file
// follows at kFileHeaderSize).
struct CryptFile {
  sqlite3_file base;
  FileState* state;
};
inline constexpr std::size_t kFileHeaderSize = (sizeof(CryptFile) + 15) & ~std::size_t{15};

inline FileState& state_of(sqlite3_file* file) noexcept { return *reinterpret_cast<CryptFile*>(file)->state; }

inline int raw_read(FileState& s, void* buf, int amount, sqlite3_int64 offset) noexcept {
  return s.real->pMethods->xRead(s.real, buf, amount, offset);
}

inline int raw_write(FileState& s, const void* buf, int amount, sqlite3_int64 offset) noexcept {
  return s.real->pMethods->xWrite(s.real, buf, amount, offset);
}

// -- main database (sqlite_crypt_main.cpp)
int main_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept;
int main_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept;

// -- write-ahead log (sqlite_crypt_wal.cpp)
int wal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept;
int wal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept;
// Writes a frame header SQLite wrote alone; called before any other operation on the log.
int wal_settle(FileState& s, PageCipher& c) noexcept;
// Forgets what is known of the log's frames (the log was truncated or restarted).
void wal_forget(FileState& s) noexcept;
// Authenticates every frame of the log's valid part (for a checkpoint, before it copies any).
int wal_verify(FileState& s, PageCipher& c) noexcept;

// The log's checksum of `n` bytes (a multiple of 8) continued from `sum`.
Checksum wal_checksum(bool big_endian, const unsigned char* data, int n, Checksum sum) noexcept;

// -- rollback journal (sqlite_crypt_journal.cpp)
int journal_read(FileState& s, PageCipher& c, unsigned char* out, int amount, sqlite3_int64 offset) noexcept;
int journal_write(FileState& s, PageCipher& c, const unsigned char* in, int amount, sqlite3_int64 offset) noexcept;
// The journal's checksum of a page image: `nonce` plus every 200th byte from the end.
std::uint32_t journal_checksum(std::uint32_t nonce, const unsigned char* page) noexcept;
inline constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// -- keys (sqlite_crypt_key.cpp)
// Answers the pragmas of the format (`key`, `cipher_version`, `rekey`); SQLITE_NOTFOUND for others.
int answer_pragma(FileState& s, char** args) noexcept;
// Whether the key is the database's: page 1 authenticates or, when there is no sound page 1, the
// first complete frame of the log or record of the journal does. SQLITE_NOTADB when not.
int check_key(FileState& s, PageCipher& c) noexcept;

// -- memory files (sqlite_crypt_memory.cpp)
extern const sqlite3_io_methods kMemoryMethods;

}  // namespace kovra::sqlite::crypt
