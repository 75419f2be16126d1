#include "store_job.hpp"

#include <chrono>
#include <new>
#include <string>
#include <variant>

#include "data_limit.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/studio_stores/store_job_lines.hpp"
#include "kovra/studio_stores/store_query.hpp"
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

std::string query(const stores::QueryJob& job) {
  auto answered = stores::query(job.store, job.sql, job.limit);
  return answered ? stores::answer_line(*answered) : stores::failed_line(answered.error());
}

std::string outcome(const stores::StoreSqlJob& job, studio_worker_host::LineSink& out) {
  // What SQLite cannot allocate it reports itself; a block of ours that the budget refuses (a
  // row's JSON, a line) fails the job the same way.
  try {
    if (const auto* migration = std::get_if<stores::MigrationJob>(&job)) return migrate(*migration, out);
    return query(std::get<stores::QueryJob>(job));
  } catch (const std::bad_alloc&) {
    return stores::failed_line(Error::coded("sqlite", "out of memory"));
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
    out.write_line(stores::failed_line(limited.error()));
    return 0;
  }
  out.write_line(outcome(*job, out));
  return 0;
}

}  // namespace kovra::studio_worker
