#pragma once
// The one way tasks reach the state database: a job. A job runs on the blocking pool and holds the
// store's mutex from its first statement to its last; a job that writes runs in one transaction,
// rolled back when its work fails, and the events it published reach the app only after that
// transaction committed, once the job let the store go (an app slow to read its lines keeps no
// job from the store); a deferred job's writes share the commit of the job after it. The store's
// holds (`Store::lock()`, `Store::lock_for_job()`) are private to the runner and the store's own
// start-up and feeder code, so no handler, session or run-host code can commit on a task's thread.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/savepoint.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// What every job over one database shares: the store, the feed that holds published events until
// their transaction committed (used only under the store's mutex), the pool the jobs run on
// (empty: the awaiting task's own executor), and how their holds wait for the store.
struct Jobs {
  std::shared_ptr<Store> store;
  std::shared_ptr<EventFeed> feed;
  async::Executor pool;
  Precedence precedence = Precedence::in_turn;
};

// `transaction`: the work runs inside one immediate transaction of the job's own, committed when
// the work succeeds. `read`: the work only reads; no transaction is opened. `plain`: the work opens
// its own transactions (store operations that refuse to join one) or needs none. `deferred`: a
// write whose caller need not wait for it to be durable (an activity shown, a snapshot event):
// the work runs in a savepoint of a transaction left open, and the next `transaction` job joins
// it, so both cost one synced commit. Any other job commits the open writes before it runs, and
// so does a flush a few milliseconds after the first of them. The events of deferred work reach
// the app after that commit, in their order; a crash before it loses them with their rows.
enum class JobKind { transaction, read, plain, deferred };

inline constexpr std::string_view kJobFailed = "store_job_failed";

namespace detail {

// A job's work takes the held store and the feed, or the held store alone.
template <class F>
decltype(auto) invoke_work(F& work, Store::Locked& store, EventFeed& feed) {
  if constexpr (std::is_invocable_v<F&, Store::Locked&, EventFeed&>) {
    return work(store, feed);
  } else {
    return work(store);
  }
}

template <class F>
using JobResult = decltype(invoke_work(std::declval<F&>(), std::declval<Store::Locked&>(),
                                       std::declval<EventFeed&>()));

// A feed that could not hand its events on keeps them for the next job; the job itself stands.
void report_settle_failure(const Error& failure);

// A job that SQLite failed (a missing index, a corrupt page, a full disk, a locked file) is named
// in the runtime log with SQLite's message, where it was asked for: whatever becomes of the
// failure above (a run's notice, a reply), the log says which operation met it. A failure that
// only says no row was found is no fault of the store.
void report_store_failure(const Error& failure, const std::source_location& where);

template <class R>
R reported(R out, const std::source_location& where) {
  if (!out) report_store_failure(out.error(), where);
  return out;
}

// The transaction deferred jobs share, opened by the first of them with the feed that holds their
// events; false when it cannot begin.
bool open_group(Store::Locked& store, std::shared_ptr<EventFeed> feed);
// Commits the deferred writes (a failed commit takes them back, as does SQLite when a failed
// statement took the whole transaction) and hands their events on; answers whether they
// committed. Without deferred writes it does nothing and answers true.
bool commit_group(Store::Locked& store);
// Ends a transaction that neither a job nor the deferred writes own (one whose rollback failed,
// left by whoever held the store last): while it stays, no job could begin one.
void end_stray_transaction(Store::Locked& store);
// After the delay, a job on the pool commits deferred writes no other job committed yet.
void schedule_flush(std::shared_ptr<Jobs> jobs);

// A work that succeeded in a transaction one of its parts doomed (savepoint.hpp) fails: its
// writes cannot commit.
template <class T>
Result<T> unless_doomed(Store::Locked& store, Result<T> out) {
  if (out && store.state().counters->transaction_doomed()) {
    return Error::coded(kJobFailed, "Store job was rolled back: a failed part of it could not be taken back");
  }
  return out;
}

// The work of one job inside a savepoint of the open transaction: a failed work takes back its
// own writes only.
template <class T, class F>
Result<T> in_savepoint(Store::Locked& store, EventFeed& feed, F& work) {
  return unless_doomed<T>(store, savepoint(store, "job", [&]() -> Result<T> {
    try {
      return invoke_work(work, store, feed);
    } catch (const std::exception& e) {
      return Error::coded(kJobFailed, std::string("Store job failed: ") + e.what());
    } catch (...) {
      return Error::coded(kJobFailed, "Store job failed");
    }
  }));
}

}  // namespace detail

class JobRunner {
 public:
  // The scheduled flush: commits deferred writes still open and hands their events on.
  static void flush(Jobs& jobs) noexcept;

  // Runs `work` as one job and resumes the caller with its result. The work owns everything it
  // touches: it is moved into the job, which runs to its end even when the caller stops waiting.
  template <class F>
  static async::Task<detail::JobResult<F>> run(std::shared_ptr<Jobs> jobs, JobKind kind, F work,
                                               std::source_location where = std::source_location::current()) {
    using R = detail::JobResult<F>;
    auto pool = jobs->pool;
    if (!pool) pool = co_await boost::asio::this_coro::executor;
    auto job = [jobs = std::move(jobs), kind, work = std::move(work), where]() mutable -> R {
      return detail::reported(run_locked<typename R::value_type>(jobs, kind, work), where);
    };
    R out = co_await async::run_blocking(std::move(pool), std::move(job));
    co_return out;
  }

  // The same job for a caller that cannot suspend and must see the job done before it goes on (a
  // model stream's event sink, the start-up before the service runs): the job still runs on the
  // pool while the calling thread waits for it. Never called from a job.
  template <class F>
  static detail::JobResult<F> wait(std::shared_ptr<Jobs> jobs, JobKind kind, F work,
                                   std::source_location where = std::source_location::current()) {
    using R = detail::JobResult<F>;
    using T = typename R::value_type;
    if (!jobs->pool) return detail::reported(run_locked<T>(jobs, kind, work), where);
    std::promise<R> done;
    auto result = done.get_future();
    boost::asio::post(jobs->pool, [&] { done.set_value(run_locked<T>(jobs, kind, work)); });
    return detail::reported(result.get(), where);
  }

 private:
  // The job's body, on a pool thread with the store's mutex held. Anything thrown by the work is
  // turned into an error after the transaction was rolled back.
  template <class T, class F>
  static Result<T> run_locked(const std::shared_ptr<Jobs>& shared, JobKind kind, F& work) noexcept {
    Jobs& jobs = *shared;
    jobs.store->count_job();
    auto held = jobs.store->lock_for_job(jobs.precedence);
    held.state().job_taken = std::chrono::steady_clock::now();
    detail::end_stray_transaction(held);
    // Without a pool nothing could flush deferred writes later: they commit like any transaction.
    if (kind == JobKind::deferred && !jobs.pool) kind = JobKind::transaction;
    if (kind == JobKind::deferred) return run_deferred<T>(shared, held, work);
    // A transaction joins deferred writes whose events its own feed holds, so every line still
    // leaves in sequence order; anything else lets them commit first.
    const auto& grouped = held.state().grouped;
    if (grouped && grouped == jobs.feed && kind == JobKind::transaction) return run_joined<T>(jobs, held, work);
    (void)detail::commit_group(held);
    Result<T> out = Error::coded(kJobFailed, "Store job did not run");
    try {
      if (kind == JobKind::transaction) {
        auto tx = held.transaction(sqlite::Begin::immediate);
        if (!tx) {
          out = std::move(tx).error();
        } else {
          out = detail::unless_doomed<T>(held, detail::invoke_work(work, held, *jobs.feed));
          if (out) {
            if (auto committed = tx->commit(); !committed) out = std::move(committed).error();
          }
          if (!out) (void)tx->rollback();
        }
      } else {
        out = detail::invoke_work(work, held, *jobs.feed);
      }
    } catch (const std::exception& e) {
      out = Error::coded(kJobFailed, std::string("Store job failed: ") + e.what());
    } catch (...) {
      out = Error::coded(kJobFailed, "Store job failed");
    }
    // A rolled-back transaction can leave the connection in one only when SQLite kept it open;
    // settle does nothing then and the held events wait for the next job that ends clean.
    if (auto settled = jobs.feed->settle(held); !settled) detail::report_settle_failure(settled.error());
    return out;
  }

  // A deferred job: its work joins the open transaction (opened, and its flush scheduled, by the
  // first deferred job); nothing is committed and no event is handed on yet.
  template <class T, class F>
  static Result<T> run_deferred(const std::shared_ptr<Jobs>& shared, Store::Locked& held, F& work) noexcept {
    if (held.state().grouped != shared->feed) {
      (void)detail::commit_group(held);
      if (!detail::open_group(held, shared->feed)) return run_as_transaction<T>(*shared, held, work);
      detail::schedule_flush(shared);
    }
    Result<T> out = detail::in_savepoint<T>(held, *shared->feed, work);
    // A doomed transaction cannot commit, and one SQLite took back itself (a full disk, an I/O
    // error) is gone with the writes deferred before it: the group ends here. Left marked open,
    // the next job's savepoint would begin and commit a transaction of its own at once, and that
    // job would be told its committed writes were not.
    if (held.state().counters->transaction_doomed() || held.connection().autocommit()) {
      (void)detail::commit_group(held);
    }
    return out;
  }

  // A transaction job while deferred writes wait: its work in a savepoint, then one commit for all.
  template <class T, class F>
  static Result<T> run_joined(Jobs& jobs, Store::Locked& held, F& work) noexcept {
    Result<T> out = detail::in_savepoint<T>(held, *jobs.feed, work);
    // A commit that failed took the work's writes back with the rest.
    if (!detail::commit_group(held) && out) {
      out = Error::coded(kJobFailed, "Store job was not committed");
    }
    return out;
  }

  // The deferred work as a transaction of its own, when no shared one could be opened.
  template <class T, class F>
  static Result<T> run_as_transaction(Jobs& jobs, Store::Locked& held, F& work) noexcept {
    auto tx = held.transaction(sqlite::Begin::immediate);
    if (!tx) return std::move(tx).error();
    Result<T> out = detail::in_savepoint<T>(held, *jobs.feed, work);
    if (out) {
      if (auto committed = tx->commit(); !committed) out = std::move(committed).error();
    }
    if (!out) (void)tx->rollback();
    if (auto settled = jobs.feed->settle(held); !settled) detail::report_settle_failure(settled.error());
    return out;
  }
};

// Runs `work(Store::Locked&, EventFeed&) -> Result<T>` (or `work(Store::Locked&)`) as one job.
// `where` is the caller's place, which a failure of the store names in the log.
template <class F>
async::Task<detail::JobResult<F>> run_job(std::shared_ptr<Jobs> jobs, JobKind kind, F work,
                                          std::source_location where = std::source_location::current()) {
  return JobRunner::run(std::move(jobs), kind, std::move(work), where);
}

// Runs the job and blocks the calling thread until it ended; see `JobRunner::wait`.
template <class F>
detail::JobResult<F> run_job_and_wait(std::shared_ptr<Jobs> jobs, JobKind kind, F work,
                                      std::source_location where = std::source_location::current()) {
  return JobRunner::wait(std::move(jobs), kind, std::move(work), where);
}

}  // namespace kovra::runtime::store
