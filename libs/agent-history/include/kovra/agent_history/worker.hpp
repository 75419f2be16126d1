#pragma once
// The one background thread that keeps the history index of every conversation current. Each
// turn it tries the state database's lock without waiting, picks the scope whose cursor is
// lowest among those with work, runs one bounded reconciliation step on it, then one bounded
// full-text merge step, and lets go. A scope whose step fails is marked and skipped until the
// journal changes it again. Its steps are bounded by what their commit writes out (256 KiB of
// entries, 64 documents): a commit cannot be given up. Once anyone waits for the database the step
// or merge in progress is given up and rolls back (most of a step's cost is in its last statements
// and its commit, which a step ended early still pays); the steps after one given up are halved,
// down to a single entry, which always finishes. So a request waits at most for one entry's work,
// or for a short commit already under way. The merges go on on idle turns until nothing is
// left to join (index_merge.hpp), and once a turn found nothing to do the worker asks nothing of
// the database until a row has changed. A database that requests never leave idle is lent to it
// between their jobs now and then (Hold::crowded), so the index keeps moving under steady work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::worker {

inline constexpr std::chrono::milliseconds kStepPause{10};
inline constexpr std::chrono::milliseconds kIdlePause{200};
inline constexpr std::string_view kThreadName = "kovra-history-index";
inline constexpr std::string_view kIndexFailed = "history_index_failed";

// The database held for one turn; destroying it lets the database go. Whatever a turn writes is
// the index, which is built again from the journal: how durable its commits are is the holder's
// to choose, and to put back when it lets go.
class Hold {
 public:
  virtual ~Hold() = default;
  virtual sqlite::Database& connection() = 0;
  // Whether someone waits for the database now; the work in progress is then given up. Asked
  // often, from inside SQLite's statements: it must be cheap and must not touch the database.
  virtual bool awaited() { return false; }
  // Whether the database was lent between the jobs of requests that keep it busy: the turn then
  // takes one small step (kCrowdedEntries), which is never given up, and leaves the merges to a
  // quieter turn.
  virtual bool crowded() { return false; }
};

// One try at the database: held, busy (another thread has it, or its holder keeps it for now), or
// gone (the database no longer exists, and the worker's thread ends). After `busy`, the next try
// comes after `retry`.
struct Attempt {
  enum class Outcome { held, busy, gone };
  Outcome outcome = Outcome::gone;
  std::unique_ptr<Hold> hold;
  std::chrono::milliseconds retry = kIdlePause;
};

// The bounds of a crowded turn's step: a few entries and what a short commit writes.
inline constexpr std::int64_t kCrowdedEntries = 4;
inline constexpr std::int64_t kCrowdedBytes = 64 * 1024;

// Tries the database's lock without waiting. It must never keep the database alive between
// turns: the creator passes something that holds the database weakly.
using TryHold = std::function<Attempt()>;

// Waits out the pause after a turn, or less once `cancel` is cancelled. The worker's own waits on
// the real clock unless its creator (a test, stepping it turn by turn) passes another.
using Pause = std::function<void(std::chrono::milliseconds pause, const async::CancellationToken& cancel)>;

// The scope the next turn serves: not marked failed, with queued entries or journal entries past
// its cursor, lowest cursor first. None when no scope has work.
Result<std::optional<std::string>> next_scope(sqlite::Database& db, IndexLayout layout);

class IndexWorker {
 public:
  // Starts the thread; a thread the system cannot start is an error.
  static Result<std::unique_ptr<IndexWorker>> start(TryHold try_hold, IndexLayout layout, Pause pause = {});

  IndexWorker(const IndexWorker&) = delete;
  IndexWorker& operator=(const IndexWorker&) = delete;
  // Tells the thread to end without waiting for it: a step in progress rolls back at its next
  // check, and a pause ends at once. The program's stop calls it first, so the thread is done by
  // the time the worker is dropped.
  void stop() noexcept;
  // Cancels the thread and waits for it to end, unless called on that thread itself (it then
  // goes on, detached, and ends at its next turn).
  ~IndexWorker();

 private:
  IndexWorker() = default;
  async::CancellationToken cancel_;
  std::thread thread_;
};

}  // namespace kovra::agent_history::worker
