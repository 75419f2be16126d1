#pragma once
// The encrypting SQLite VFS. It sits over the platform's default VFS and uses only SQLite's public
// interfaces; SQLite itself is unchanged.
//
// A main database file is encrypted once it is keyed: `PRAGMA key = "x'<64 hex digits>'"` (or
// Database::key) reaches the VFS through SQLITE_FCNTL_PRAGMA. The file is then in SQLCipher 4's
// default format, so a SQLCipher 4 build opens it with the same raw key and we open theirs:
//   - pages of 4096 bytes; the first 16 bytes of the file are a random salt;
//   - the last 80 bytes of each page are reserved: a 16-byte IV, then a 64-byte HMAC;
//   - AES-256-CBC without padding over the page content (page 1 from offset 16) under the raw key,
//     with a fresh random IV on every write;
//   - HMAC-SHA512 over the ciphertext, the IV and the page number (4 bytes, little-endian), keyed
//     with PBKDF2-HMAC-SHA512(raw key, salt XOR 0x3a, 2 iterations, 32 bytes).
// A page whose HMAC does not match is an error (SQLITE_NOTADB for page 1, SQLITE_CORRUPT for the
// others), never data. A key is checked before SQLite first relies on the file (page 1, or the
// first whole frame of the log or record of a hot journal when page 1 is missing or torn): a wrong
// key gets SQLITE_NOTADB before any recovery, rollback or checkpoint could change a file. A new,
// empty file gets its page 1 when it is keyed, so it has the reserved bytes however it was keyed.
//
// Nothing reaches the disk in plaintext: page images in the write-ahead log and in the rollback
// journal are encrypted the same way (bound to their page numbers), and their checksums on disk
// cover the ciphertext, as in SQLCipher 4's own files, so a log or journal left by a crash moves
// between SQLCipher 4 and us. A checkpoint authenticates every frame it may copy before copying
// any. Temporary files are kept in memory, memory-mapped I/O is never used, and new database files
// (and so their companions) are created with mode 0600. A database that is never keyed passes
// straight through as plain SQLite.

#include <cstdint>
#include <string_view>

namespace kovra::sqlite {

inline constexpr int kCipherPageSize = 4096;
inline constexpr int kCipherReserveBytes = 80;
// The row that `PRAGMA cipher_version` answers.
inline constexpr std::string_view kCipherVersion = "4.0.0 kovra";

// The name of the encrypting VFS; registers it (not as the default VFS) on first use.
const char* crypt_vfs_name();

// The syncs this process asked of the disk through the encrypting VFS so far, of any file. Each
// synced commit costs at least one; the benchmarks count what a step of the runtime costs with it.
std::uint64_t crypt_sync_count() noexcept;

}  // namespace kovra::sqlite
