// A Studio's migrations and the agent's queries, run in the worker's store job or here.

#include "kovra/runtime/studios/store_sql.hpp"

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_query.hpp"
#include "store_job_child.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
namespace stores = studio_stores;
using Clock = std::chrono::steady_clock;

// A child ended in the middle of its transaction leaves the store's journal beside it: it is rolled
// back now, so that the store reads as it was before the job, also to a read-only connection. A
// store that cannot be settled now (busy, or unreadable) keeps its journal, which the next
// read-write open of the store rolls back before anything reads it; the log says which.
void tidy_after(const stores::MigrationJob& job) {
  for (const auto& store : job.stores) {
    auto settled = stores::settle_journal(store.file);
    if (settled) continue;
    logging::event(logging::Level::warn, json::Object{{"event", "studio_store_journal_kept"},
                                                      {"store", store.key},
                                                      {"error", settled.error().message}});
  }
}

// The sandbox shows the folders at their resolved paths only: the job names them so. Only the
// folders are resolved: a link the Studio's core put inside its data folder (in place of a store or
// of the stores folder) stays in the path, where the store's own open refuses it.
fs::path inside_resolved(const fs::path& file, const fs::path& folder, const std::string& resolved_folder) {
  return fs::path(resolved_folder) / file.lexically_relative(folder);
}

Result<stores::MigrationJob> resolved(stores::MigrationJob job) {
  KOVRA_TRY(const std::string package, canonical_path(job.package_folder));
  KOVRA_TRY(const std::string data, canonical_path(job.data_folder));
  for (auto& store : job.stores) store.file = inside_resolved(store.file, job.data_folder, data);
  job.package_folder = package;
  job.data_folder = data;
  return job;
}

Result<void> migrate_in_child(const stores::MigrationJob& given, stores::StorePreparation& report) {
  KOVRA_TRY(const auto job, resolved(given));
  const JobSandbox sandbox{job.install_id, job.package_folder, job.data_folder};
  stores::JobReadout readout;
  const auto deadline = Clock::now() + job.time.left + kStoreJobGrace;
  auto ran = run_store_job(sandbox, stores::job_text(job), deadline,
                           [&](std::string_view line) { stores::read_line(line, readout); });
  for (auto& level : readout.report.levels) report.levels.push_back(std::move(level));
  if (ran.end == JobEnd::not_started) return std::move(*ran.error);
  if (ran.end != JobEnd::timed_out && readout.outcome) {
    if (!*readout.outcome) return std::move(*readout.outcome).error();
    return ok();
  }
  // Ended at its deadline, or gone without a word (a crash, a refusal of memory where nothing could
  // report it): the migration it was running is named when it had begun one.
  tidy_after(job);
  const std::string reason = ran.end == JobEnd::timed_out ? stores::migration_time_rule(job.time.limit)
                                                          : "tiến trình chạy migration đã dừng giữa chừng.";
  if (readout.running) return stores::migration_refusal(readout.running->second, readout.running->first, reason);
  return studio_package::refused("Chưa chạy xong các migration; dữ liệu giữ nguyên. Lý do: " + reason);
}

}  // namespace

stores::MigrationRunner migration_runner(StoreSqlRoad road) {
  if (road == StoreSqlRoad::this_process) return stores::migrate_here(&store_time_now);
  return &migrate_in_child;
}

Result<json::Object> run_query(StoreSqlRoad road, QueryChildren& children, std::string_view run_id,
                               const QueryPlace& place, const stores::QueryJob& job) {
  if (road == StoreSqlRoad::this_process) return stores::query(job.store, job.sql, job.limit);
  // A missing store needs no child to say so.
  KOVRA_TRY(auto kind, stores::entry_kind(job.store));
  if (kind == stores::EntryKind::absent) return Error::coded(stores::kStoreEmpty);
  stores::QueryJob named = job;
  KOVRA_TRY(const std::string data, canonical_path(place.data_folder));
  named.store = inside_resolved(job.store, place.data_folder, data);
  return children.run(run_id, place, stores::job_text(named));
}

}  // namespace kovra::runtime::studios
