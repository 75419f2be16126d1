// What the job runner does outside a job's own work: reports, and the transaction deferred jobs
// share with the job that commits them.

#include "kovra/runtime/store/store_jobs.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/deferred_flush.hpp"

namespace kovra::runtime::store {
namespace {

// Long enough for the step that deferred a write to reach its next commit, short enough that an
// activity or snapshot line is not noticeably late when none follows.
std::atomic<std::int64_t> flush_delay_ms{10};

}  // namespace

std::chrono::milliseconds deferred_flush_delay() noexcept { return std::chrono::milliseconds(flush_delay_ms.load()); }

void set_deferred_flush_delay(std::chrono::milliseconds delay) noexcept { flush_delay_ms.store(delay.count()); }

namespace detail {

void report_settle_failure(const Error& failure) {
  json::Object fields;
  fields["event"] = "event_delivery_deferred";
  fields["error"] = logging::redact(failure.message);
  logging::event(logging::Level::warn, std::move(fields));
}

void report_store_failure(const Error& failure, const std::source_location& where) {
  if (failure.code != sqlite::kErrorCode || sqlite::is_no_row(failure)) return;
  // The function without its parameters, and the file from the source tree's top.
  std::string_view operation = where.function_name();
  operation = operation.substr(0, operation.find('('));
  if (const auto space = operation.rfind(' '); space != std::string_view::npos) operation.remove_prefix(space + 1);
  std::string_view file = where.file_name();
  for (const std::string_view top : {"/runtime/", "/libs/"}) {
    if (const auto at = file.rfind(top); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
      break;
    }
  }
  json::Object fields;
  fields["event"] = "store_failed";
  fields["operation"] = operation;
  fields["at"] = std::string(file) + ":" + std::to_string(where.line());
  fields["error"] = logging::redact(failure.message);
  logging::event(logging::Level::error, std::move(fields));
}

bool open_group(Store::Locked& store, std::shared_ptr<EventFeed> feed) {
  if (!store.connection().autocommit()) return false;
  if (!store.connection().exec("BEGIN IMMEDIATE")) return false;
  store.state().grouped = std::move(feed);
  return true;
}

bool commit_group(Store::Locked& store) {
  auto feed = std::move(store.state().grouped);
  store.state().grouped.reset();
  if (!feed) return true;
  auto& db = store.connection();
  // A transaction SQLite took back itself has nothing left to commit.
  Result<void> commit = Error::coded(sqlite::kErrorCode, "the open writes were rolled back before their commit");
  if (!db.autocommit()) commit = db.exec("COMMIT");
  const bool committed = static_cast<bool>(commit);
  if (!committed && !db.autocommit()) (void)db.exec("ROLLBACK");
  const bool lost = !committed && feed->held() > 0;
  if (auto settled = feed->settle(store); !settled) report_settle_failure(settled.error());
  // Their publishers went on as if the events were out: the app would miss them for good.
  if (lost) feed->lose(commit.error());
  return committed;
}

void end_stray_transaction(Store::Locked& store) {
  auto& db = store.connection();
  if (store.state().grouped || db.autocommit()) return;
  const auto ended = db.exec("ROLLBACK");
  json::Object fields;
  fields["event"] = "store_transaction_left_open";
  fields["ended"] = static_cast<bool>(ended);
  logging::event(logging::Level::warn, std::move(fields));
}

void schedule_flush(std::shared_ptr<Jobs> jobs) {
  auto timer = std::make_shared<boost::asio::steady_timer>(jobs->pool, deferred_flush_delay());
  timer->async_wait([timer, jobs = std::move(jobs)](const boost::system::error_code&) { JobRunner::flush(*jobs); });
}

}  // namespace detail

void JobRunner::flush(Jobs& jobs) noexcept {
  auto held = jobs.store->lock_for_job();
  (void)detail::commit_group(held);
}

}  // namespace kovra::runtime::store
