// The index worker's thread and its turn. The lock is held from the try to the end of one step,
// never across a pause, and a step ends at its next entry once a request waits, so a request
// waits at most for the entry in progress.

#include "kovra/agent_history/worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kovra/agent_history/index_merge.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history::worker {
namespace {

constexpr std::string_view kNextScope =
    "SELECT s.scope FROM history_state s WHERE s.last_error IS NULL AND (EXISTS(SELECT 1 FROM history_pending p "
    "WHERE p.scope=s.scope) OR EXISTS(SELECT 1 FROM {entries} j WHERE j.{scope}=s.scope AND "
    "j.sequence>s.through_sequence)) ORDER BY s.through_sequence LIMIT 1";

// Linux keeps 15 bytes of a thread's name.
void name_this_thread() {
  const std::string name(kThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

void mark_failed(sqlite::Database& db, const std::string& scope) {
  auto update = db.prepare("UPDATE history_state SET last_error='history_index_failed' WHERE scope=?1");
  if (!update || !update->bind_text(1, scope)) return;
  (void)update->run();
}

// Full steps: each commit adds one segment to each full-text index, and every segment is read and
// written again by each merge that joins it, so a backlog indexed in smaller steps costs more for
// its merges than for its own writes.
StepLimits worker_limits(Hold& hold) {
  StepLimits limits;
  limits.yield = [&hold] { return hold.awaited(); };
  return limits;
}

// What the thread remembers between turns: the state of the full-text merges, and how many rows the
// connection had changed when a turn last found nothing to do.
struct Merges {
  bool deferred = false;  // the merging inside writes is turned off
  bool due = true;        // segments may wait for a merge (at the start: from an earlier run)
  std::int64_t quiet_at = -1;

  void defer(sqlite::Database& db) {
    if (!deferred) deferred = static_cast<bool>(index::defer_merges(db));
  }
};

// With no scope to index, one merge step while merges are due. A failed merge is tried again at a
// later idle turn: the index stays correct without it.
std::chrono::milliseconds idle_turn(sqlite::Database& db, Merges& merges) {
  if (merges.due) {
    merges.defer(db);
    auto merged = index::merge_step(db);
    if (merged && *merged) return kStepPause;
    merges.due = !merged;
  }
  if (!merges.due) merges.quiet_at = db.total_changes();
  return kIdlePause;
}

// One turn; the pause that should follow it. Once a turn found nothing to do, the next ones ask
// nothing of the database until some row has changed: an idle runtime's index costs no query.
std::chrono::milliseconds turn(Hold& hold, IndexLayout layout, const async::CancellationToken& cancel,
                               Merges& merges) {
  auto& db = hold.connection();
  if (!merges.due && db.total_changes() == merges.quiet_at) return kIdlePause;
  auto scope = next_scope(db, layout);
  if (!scope) return kIdlePause;
  if (!*scope) return idle_turn(db, merges);
  merges.defer(db);
  auto step = index::reconcile(db, layout, **scope, cancel, worker_limits(hold));
  if (!step && !cancel.is_cancelled()) mark_failed(db, **scope);
  // The segments a backlog's steps add are joined as they come, a bounded step at a time, so that
  // no write meets a crisis merge.
  if (!cancel.is_cancelled() && !hold.awaited()) (void)index::merge_step(db);
  merges.due = true;
  return kStepPause;
}

// Sleeps for `pause` unless the token is cancelled first: the program's end does not wait out an
// idle pause of the index.
void pause_unless_cancelled(std::chrono::milliseconds pause, const async::CancellationToken& cancel) {
  std::mutex lock;
  std::condition_variable woken;
  bool cancelled = false;
  auto registration = cancel.on_cancel([&] {
    std::lock_guard held(lock);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock held(lock);
  woken.wait_for(held, pause, [&] { return cancelled; });
}

void run(const TryHold& try_hold, IndexLayout layout, const Pause& pause_for, const async::CancellationToken& cancel) {
  Merges merges;
  while (!cancel.is_cancelled()) {
    auto attempt = try_hold();
    if (attempt.outcome == Attempt::Outcome::gone) return;
    std::chrono::milliseconds pause = kIdlePause;
    if (attempt.outcome == Attempt::Outcome::held && attempt.hold) {
      pause = turn(*attempt.hold, layout, cancel, merges);
    }
    attempt.hold.reset();
    pause_for(pause, cancel);
  }
}

}  // namespace

Result<std::optional<std::string>> next_scope(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY(auto read, db.prepare(detail::layout_sql(kNextScope, layout)));
  KOVRA_TRY(const bool row, read.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(read.column_text(0)));
}

Result<std::unique_ptr<IndexWorker>> IndexWorker::start(TryHold try_hold, IndexLayout layout, Pause pause) {
  if (!pause) pause = pause_unless_cancelled;
  std::unique_ptr<IndexWorker> worker(new IndexWorker());
  try {
    worker->thread_ = std::thread([try_hold = std::move(try_hold), layout, pause = std::move(pause),
                                   cancel = worker->cancel_] {
      name_this_thread();
      // Whatever ends the thread abnormally ends only the indexing, never the process.
      try {
        run(try_hold, layout, pause, cancel);
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    return Error::coded("history_worker_start_failed", e.what());
  }
  return worker;
}

void IndexWorker::stop() noexcept { cancel_.cancel(); }

IndexWorker::~IndexWorker() {
  cancel_.cancel();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace kovra::agent_history::worker
