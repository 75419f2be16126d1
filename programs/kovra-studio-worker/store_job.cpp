#include "store_job.hpp"

#include <malloc.h>

#include <chrono>
#include <new>
#include <string>
#include <variant>

#include "data_limit.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/studio_stores/store_job_lines.hpp"
#include "kovra/studio_stores/store_query.hpp"
#include "malloc_budget.hpp"
#include "memory_recovery.hpp"

namespace kovra::studio_worker {
namespace {

namespace stores = studio_stores;

std::string now_text() {
  return time_text::utc_offset_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string migrate(const stores::MigrationJob& job, studio_worker_host::LineSink& out) {
  stores::JobProgress progress;
  progress.running = [&out](std::string_view store, std::string_view migration) {
    out.write_line(stores::running_line(store, migration));
  };
  progress.migrated = [&out](std::string_view store, std::uint32_t level) {
    out.write_line(stores::migrated_line(store, level));
  };
  stores::StorePreparation report;
  auto ran = stores::run_migration_job(job, report, &now_text, progress);
  return ran ? stores::done_line() : stores::failed_line(ran.error());
}

// A kept child's heap between queries is what it began with, give or take SQLite's caches: more
// than this says a query left something behind, and the child then takes no further query.
constexpr std::size_t kKeptHeapBytes = std::size_t{16} << 20;

// One job's outcome line, and whether the child may take another query after it.
struct Outcome {
  std::string line;
  bool more = false;
};

Outcome query(const stores::QueryJob& job) {
  auto answered = stores::query(job.store, job.sql, job.limit);
  // What the query left goes back to the system, so that the next one finds the process as small as
  // the first did.
  ::malloc_trim(0);
  const bool more = malloc_in_use() <= kKeptHeapBytes;
  if (!answered) return {stores::failed_line(answered.error(), !more), more};
  return {stores::answer_line(*answered, !more), more};
}

Outcome outcome(const stores::StoreSqlJob& job, studio_worker_host::LineSink& out) {
  // What SQLite cannot allocate it reports itself; a block of ours that the budget refuses (a
  // row's JSON, a line) fails the job the same way, and the child then takes no other job.
  try {
    if (const auto* migration = std::get_if<stores::MigrationJob>(&job)) return {migrate(*migration, out), false};
    return query(std::get<stores::QueryJob>(job));
  } catch (const std::bad_alloc&) {
    return {stores::failed_line(Error::coded("sqlite", "out of memory"), true), false};
  }
}

}  // namespace

int run_store_job(studio_worker_host::LineSource& in, studio_worker_host::LineSink& out) {
  auto line = in.read_line();
  if (!line) return 2;
  auto job = stores::read_job(*line);
  if (!job) {
    out.write_line(stores::failed_line(job.error()));
    return 2;
  }
  configure_allocator();
  if (auto limited = limit_data_size(); !limited) {
    out.write_line(stores::failed_line(limited.error(), true));
    return 0;
  }
  // A query's child goes on with the next query its input brings, until the input ends.
  for (;;) {
    const auto said = outcome(*job, out);
    out.write_line(said.line);
    if (!said.more) return 0;
    line = in.read_line();
    if (!line) return 0;
    job = stores::read_job(*line);
    if (!job) {
      out.write_line(stores::failed_line(job.error(), true));
      return 2;
    }
    if (!std::holds_alternative<stores::QueryJob>(*job)) {
      out.write_line(stores::failed_line(Error::coded("studio_store_job", "store job: a kept child runs queries only"),
                                         true));
      return 2;
    }
  }
}

}  // namespace kovra::studio_worker
