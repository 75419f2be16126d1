// The index worker's thread and its turn. The lock is held from the try to the end of one step,
// never across a pause, and the work in progress is given up once a request waits, so a request
// waits at most for one entry's work (the single entry steps come down to) or a commit under way.

#include "kovra/agent_history/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kovra/agent_history/give_way.hpp"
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

// The worker's bounds, and how far below them the next step goes. A step's commit cannot be given
// up: it writes out every page the step dirtied, and a request that comes meanwhile waits for it
// (about 70 ms for a step of the full 2 MiB of a long conversation's entries). So the worker's
// steps take an eighth of those bytes and a quarter of the documents, whose commit is a few
// milliseconds. Each commit adds one segment to each full-text index, which the merges join later:
// a backlog costs more CPU in smaller steps, spent while no request waits. A step given up for a request is followed by
// one of half as many entries, down to a single entry, which is never given up: however often requests come, the index
// moves by an entry, and a request waits at most for that one. A step that completes doubles the next, back to the
// worker's bounds.
inline constexpr std::int64_t kWorkerBytes = kWindowBytes / 8;
inline constexpr std::size_t kWorkerDocuments = kDocumentBudget / 4;

struct Pace {
  static constexpr int kMostHalvings = 7;  // 128 entries down to 1
  int halvings = 0;

  bool single() const { return halvings >= kMostHalvings; }

  StepLimits limits(GiveWay& give_way) const {
    StepLimits limits;
    limits.entries = std::max<std::int64_t>(1, limits.entries >> halvings);
    limits.bytes = std::max<std::int64_t>(1, kWorkerBytes >> halvings);
    limits.documents = kWorkerDocuments;
    limits.queued = std::max<std::int64_t>(1, limits.queued >> halvings);
    give_way.arm(!single());
    if (!single()) limits.give_up = [&give_way] { return give_way.asked(); };
    return limits;
  }

  void after(bool completed) {
    if (completed) {
      halvings = std::max(0, halvings - 1);
    } else {
      halvings = std::min(kMostHalvings, halvings + 1);
    }
  }
};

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

// One merge step in a transaction of its own, which a request arriving meanwhile takes back.
Result<bool> merge(sqlite::Database& db) {
  KOVRA_TRY(auto transaction, sqlite::Transaction::begin(db));
  KOVRA_TRY(const bool merged, index::merge_step(db));
  KOVRA_TRY_VOID(transaction.commit());
  return merged;
}

// With no scope to index, one merge step while merges are due. A failed merge, or one given up for
// a request, is tried again at a later idle turn: the index stays correct without it.
std::chrono::milliseconds idle_turn(sqlite::Database& db, Merges& merges) {
  if (merges.due) {
    merges.defer(db);
    auto merged = merge(db);
    if (merged && *merged) return kStepPause;
    merges.due = !merged;
  }
  if (!merges.due) merges.quiet_at = db.total_changes();
  return kIdlePause;
}

// A turn between the jobs of busy requests: a few entries in a step that is never given up (it is
// short, and giving it up would cost the waiting job its work), and no merge, which waits for a
// quieter turn.
std::chrono::milliseconds crowded_turn(sqlite::Database& db, IndexLayout layout, const std::string& scope,
                                       const async::CancellationToken& cancel, Merges& merges) {
  merges.defer(db);
  StepLimits limits;
  limits.entries = kCrowdedEntries;
  limits.bytes = kCrowdedBytes;
  limits.documents = kWorkerDocuments;
  limits.queued = kCrowdedEntries;
  auto step = index::reconcile(db, layout, scope, cancel, limits);
  if (!step && !cancel.is_cancelled()) mark_failed(db, scope);
  merges.due = true;
  return kStepPause;
}

// One turn; the pause that should follow it. Once a turn found nothing to do, the next ones ask
// nothing of the database until some row has changed: an idle runtime's index costs no query.
std::chrono::milliseconds turn(Hold& hold, IndexLayout layout, const async::CancellationToken& cancel,
                               Merges& merges, Pace& pace) {
  auto& db = hold.connection();
  if (!merges.due && db.total_changes() == merges.quiet_at) return kIdlePause;
  auto scope = next_scope(db, layout);
  if (!scope) return kIdlePause;
  if (hold.crowded()) return *scope ? crowded_turn(db, layout, **scope, cancel, merges) : kIdlePause;
  GiveWay give_way(db, hold);
  if (!*scope) return idle_turn(db, merges);
  merges.defer(db);
  auto step = index::reconcile(db, layout, **scope, cancel, pace.limits(give_way));
  if (step || give_way.given()) {
    pace.after(static_cast<bool>(step));
  } else if (!cancel.is_cancelled()) {
    mark_failed(db, **scope);
  }
  // The segments a backlog's steps add are joined as they come, a bounded step at a time, so that
  // no write meets a crisis merge.
  give_way.arm(true);
  if (!cancel.is_cancelled() && !give_way.asked()) (void)merge(db);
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
  Pace pace;
  while (!cancel.is_cancelled()) {
    auto attempt = try_hold();
    if (attempt.outcome == Attempt::Outcome::gone) return;
    std::chrono::milliseconds pause = attempt.retry;
    if (attempt.outcome == Attempt::Outcome::held && attempt.hold) {
      pause = turn(*attempt.hold, layout, cancel, merges, pace);
    }
    attempt.hold.reset();
    pause_for(pause, cancel);
  }
}

}  // namespace

Result<std::optional<std::string>> next_scope(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY(auto read, db.prepare_pooled(detail::layout_sql(kNextScope, layout)));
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
