#pragma once
// Where a Studio's SQLite store lives and how the runtime opens one. The Studio's core has its data
// folder read-write and may put a link where a store or a backup was, so every open refuses a
// link (an lstat first, then SQLite's own no-follow open, which also covers the folders on the
// way); a refused link fails like an unreadable store, with SQLite's error, its target untouched.
// Triggers are off on every connection made here: the runtime's statements on its reserved tables
// must never run a trigger that a core or a package planted. SQLite's defensive mode keeps a
// migration's SQL off the file's own structure (shadow tables of its full-text indexes), and, as on
// every connection of ours, extension loading is off and the fts3 tokenizer function shut. Each
// connection has the limits of third-party SQL (kovra/base/sqlite_limits.hpp).

#include <filesystem>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::studio_stores {

inline constexpr int kStoreBusyMs = 10000;
// The busy time-out of a connection to a backup file of our own (the `.partial` being written, or
// a backup being read back).
inline constexpr int kBackupBusyMs = 5000;

enum class StoreOpen { read_write_create, read_only };

// <data folder>/stores/<key>.sqlite
std::filesystem::path store_path(const std::filesystem::path& data_folder, std::string_view key);

// The path's own entry, not followed: absent, a regular file, or something else (a link, a folder).
enum class EntryKind { absent, regular, other };
Result<EntryKind> entry_kind(const std::filesystem::path& path);

// A connection to a store or backup file: not shared between threads, extended result codes,
// busy time-out 10 s, `trusted_schema` 0, defensive, triggers off, third-party SQL limits.
Result<sqlite::Database> open_store(const std::filesystem::path& path, StoreOpen mode,
                                    int busy_ms = kStoreBusyMs);

// A store whose last writer died inside a transaction keeps a hot journal, which no read-only
// connection can roll back ("attempt to write a readonly database"): when a journal or a WAL lies
// beside a store file, a read-write connection reads the file once, which rolls the journal back
// (or checkpoints the WAL when it closes) as the store's next writer would. Waits, like any
// reader, for a writer that is still alive.
Result<void> settle_journal(const std::filesystem::path& path);

// Turns trigger firing on or off for the connection.
Result<void> set_triggers(sqlite::Database& db, bool on);

// Removes a store file with its -wal, -shm and -journal files; what cannot be removed stays.
void remove_store_file(const std::filesystem::path& path);

}  // namespace kovra::studio_stores
