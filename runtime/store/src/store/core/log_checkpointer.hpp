#pragma once
// Copies the state database's write-ahead log back into the database beside the store's own
// connection: on a connection and a thread of its own, woken by the commit that filled the log.
// SQLite would otherwise run that copy inside whichever commit crossed the threshold, so a job
// that writes many pages (a fork) or an unlucky streamed delta paid for every commit before it.
// The store's connection keeps writing meanwhile: a passive checkpoint never blocks a writer.
// The log starts again from its beginning only when a write begins after everything in it was
// copied; a store that writes without pause could keep the checkpointer one commit behind and
// the log growing, so a commit that finds the log very long copies the rest itself. Until a write
// begins after a checkpoint that copied everything, every commit finds the log past the threshold
// and wakes the checkpointer again: a woken checkpointer waits for the commits to pause first, so
// a turn's dozen commits are copied by one checkpoint after them, not by one (and two syncs) each.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/connection_state.hpp"

namespace kovra::runtime::store {

class LogCheckpointer {
 public:
  // Log frames after which a commit wakes the checkpointer (SQLite's own automatic threshold).
  static constexpr int kWakeFrames = 1000;
  // Log frames (64 MB of pages) after which the committing connection waits for the checkpointer
  // and copies the rest itself, so that the next write starts the log again.
  static constexpr int kLongFrames = 16000;
  // A woken checkpointer copies once no commit came for this long, or this long after its wake at
  // the latest, for a store that never pauses.
  static constexpr std::chrono::milliseconds kPause{20};
  static constexpr std::chrono::milliseconds kLongestWait{250};

  LogCheckpointer() = default;
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;
  // Stops the thread and closes the connection; call `detach` on the store's connection first.
  ~LogCheckpointer();

  // Opens the checkpointing connection with the database key and takes over the store's
  // connection's automatic checkpoints. The key is used here and not kept.
  // Each commit it sees is told to `counters` (the store connection's), as one that went through.
  Result<void> attach(sqlite::Database& store, const std::filesystem::path& path, const crypto::SecretBuffer& key,
                      std::shared_ptr<ChangeCounters> counters);
  // Gives the store's connection back its own hook-free state, so that closing it checkpoints
  // what is left as usual.
  void detach(sqlite::Database& store) noexcept;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames) noexcept;
  void wake(sqlite3* db, const char* schema) noexcept;
  void catch_up(sqlite3* db, const char* schema) noexcept;
  void run() noexcept;
  // Waits, holding `hold` between its looks, until the commits paused or the checkpointer stops;
  // answers false when it stops.
  bool await_pause(std::unique_lock<std::mutex>& hold);

  sqlite::Database connection_;
  std::shared_ptr<ChangeCounters> counters_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> commits_{0};  // the store connection's, as the log's hook saw them
  std::thread thread_;
  // Held while a checkpoint of this connection copies; a commit that catches up waits for it.
  std::mutex copying_;
};

}  // namespace kovra::runtime::store
