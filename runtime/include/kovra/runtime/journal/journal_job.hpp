#pragma once
// The bridge between the engine's asynchronous journal calls and the state database: every
// operation is one job on the blocking pool that holds the store's mutex from its first statement
// to its last. A job that writes runs in one transaction, rolled back when its work fails, and the
// events it appended reach the app only after that transaction committed.

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal {

// What every job of one journal shares: the database, the feed that holds appended events until
// their transaction committed (used only under the store mutex), and the pool the jobs run on.
struct JournalDatabase {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<store::EventFeed> feed;
  async::Executor pool;
};

// `transaction`: the job's work runs inside one transaction of the job's own. `plain`: the work
// opens its own transactions (store operations that refuse to join one), or only reads.
enum class JobKind { transaction, plain };

inline constexpr std::string_view kJobFailed = "journal_job_failed";

namespace detail {

// The job's body, run on a pool thread with the store mutex held. Anything thrown by the work is
// turned into an error after the transaction was rolled back.
template <class T, class F>
Result<T> run_locked(JournalDatabase& db, JobKind kind, F& work) noexcept {
  auto guard = db.store->lock();
  Result<T> out = Error(std::string(kJobFailed), "Journal job did not run");
  try {
    if (kind == JobKind::transaction) {
      auto tx = guard.transaction(sqlite::Begin::immediate);
      if (!tx) {
        out = std::move(tx).error();
      } else {
        out = work(guard, *db.feed);
        if (out) {
          if (auto committed = tx->commit(); !committed) out = std::move(committed).error();
        }
        if (!out) (void)tx->rollback();
      }
    } else {
      out = work(guard, *db.feed);
    }
  } catch (const std::exception& e) {
    out = Error(std::string(kJobFailed), std::string("Journal job failed: ") + e.what());
  } catch (...) {
    out = Error(std::string(kJobFailed), "Journal job failed");
  }
  // A rolled-back transaction can leave the connection in one only when SQLite kept it open;
  // settle does nothing then and the held events wait for the next job that ends clean.
  if (auto settled = db.feed->settle(guard); !settled && out) out = std::move(settled).error();
  return out;
}

}  // namespace detail

// Runs `work(Store::Locked&, EventFeed&) -> Result<T>` as one job. The work owns everything it touches: it
// is moved into the job, which runs to its end even when the caller stops waiting.
template <class F>
auto run_job(std::shared_ptr<JournalDatabase> db, JobKind kind, F work)
    -> async::Task<std::invoke_result_t<F&, store::Store::Locked&, store::EventFeed&>> {
  using R = std::invoke_result_t<F&, store::Store::Locked&, store::EventFeed&>;
  using T = typename R::value_type;
  auto pool = db->pool;
  auto job = [db = std::move(db), kind, work = std::move(work)]() mutable -> R {
    return detail::run_locked<T>(*db, kind, work);
  };
  R out = co_await async::run_blocking(std::move(pool), std::move(job));
  co_return out;
}

}  // namespace kovra::runtime::journal
