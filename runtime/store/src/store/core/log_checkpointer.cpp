// The state database's checkpoints on a connection and thread of their own.

#include "store/core/log_checkpointer.hpp"

#include <sqlite3.h>

#include <exception>

namespace kovra::runtime::store {

LogCheckpointer::~LogCheckpointer() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  (void)connection_.close();
}

Result<void> LogCheckpointer::attach(sqlite::Database& store, const std::filesystem::path& path,
                                     const crypto::SecretBuffer& key, std::shared_ptr<ChangeCounters> counters) {
  KOVRA_TRY(connection_, sqlite::Database::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  KOVRA_TRY_VOID(connection_.key(key));
  counters_ = std::move(counters);
  // Replaces SQLite's automatic checkpoint, which is itself a log hook.
  sqlite3_wal_hook(store.handle(), &LogCheckpointer::on_commit, this);
  return ok();
}

void LogCheckpointer::detach(sqlite::Database& store) noexcept {
  if (store) sqlite3_wal_hook(store.handle(), nullptr, nullptr);
}

int LogCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) noexcept {
  auto& checkpointer = *static_cast<LogCheckpointer*>(self);
  if (checkpointer.counters_) checkpointer.counters_->committed();
  checkpointer.commits_.fetch_add(1, std::memory_order_relaxed);
  if (frames >= kLongFrames) {
    checkpointer.catch_up(db, schema);
  } else if (frames >= kWakeFrames) {
    checkpointer.wake(db, schema);
  }
  return SQLITE_OK;
}

void LogCheckpointer::catch_up(sqlite3* db, const char* schema) noexcept {
  std::lock_guard copying(copying_);
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void LogCheckpointer::wake(sqlite3* db, const char* schema) noexcept {
  {
    std::lock_guard hold(mutex_);
    if (stopping_) return;
    wanted_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        // No thread: the committing connection checkpoints as SQLite would have.
        wanted_ = false;
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
      }
    }
  }
  changed_.notify_one();
}

bool LogCheckpointer::await_pause(std::unique_lock<std::mutex>& hold) {
  const auto woken = std::chrono::steady_clock::now();
  std::uint64_t seen = commits_.load(std::memory_order_relaxed);
  for (;;) {
    if (changed_.wait_for(hold, kPause, [this] { return stopping_; })) return false;
    const std::uint64_t now = commits_.load(std::memory_order_relaxed);
    if (now == seen || std::chrono::steady_clock::now() - woken >= kLongestWait) return true;
    seen = now;
  }
}

void LogCheckpointer::run() noexcept {
  // A connection learns that the database keeps a log only from its first read; until then a
  // checkpoint finds nothing to do.
  (void)connection_.exec("PRAGMA journal_mode = 'WAL'");
  std::unique_lock hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return wanted_ || stopping_; });
    if (stopping_ || !await_pause(hold)) return;
    wanted_ = false;
    hold.unlock();
    {
      std::lock_guard copying(copying_);
      // A busy or failed checkpoint is tried again after the next commit that finds the log long.
      (void)sqlite3_wal_checkpoint_v2(connection_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    hold.lock();
  }
}

}  // namespace kovra::runtime::store
