// Store preparation with the runtime's clock and log.

#include "kovra/runtime/studios/store_preparation.hpp"

#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/services/test_limits.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::studios {

// Gives the studio_stores functions what they need from the runtime: the clock, the logger for a
// failed undo, the migration runner and the time bounds. Preparing stores and putting them back
// share the one undo logger, which redacts the error text before it is logged. The road handed to
// prepare_stores decides whether migrations run in a child or in this process.
void log_store_undo_failure(std::string_view store, std::string_view error) {
  logging::event(logging::Level::error, json::Object{{"event", "studio_store_undo_failed"},
                                                     {"store", store},
                                                     {"error", logging::redact(std::string(error))}});
}

std::string store_time_now() { return store::now_rfc3339(); }

std::chrono::milliseconds migration_time_limit() {
  return services::test_limit(services::TestLimits::run, "studio_migration_ms", studio_stores::kMigrationTimeLimit);
}

studio_stores::MigrationTime migration_time() {
  auto time = studio_stores::MigrationTime::of(migration_time_limit());
  // A count, read through the same seam: the largest value stands for none.
  constexpr auto kNone = std::chrono::milliseconds::max();
  // A setting of 5 comes back as 5 ms, and its count gives 5 steps. When kNone comes back,
  // test_steps keeps what MigrationTime::of gave it.
  if (const auto steps = services::test_limit(services::TestLimits::run, "studio_migration_steps", kNone);
      steps != kNone) {
    time.test_steps = static_cast<std::uint64_t>(steps.count());
  }
  return time;
}

Result<studio_stores::StorePreparation> prepare_stores(
    const studio_contract::StudioManifest& manifest, std::string_view install_id,
    const std::filesystem::path& package_folder, const std::map<std::string, std::string>& digests,
    const std::filesystem::path& data_folder, const std::filesystem::path& backups_folder, StoreSqlRoad road,
    studio_stores::MigrationTime time) {
  // The time is the caller's, passed on as it came: no new bound is started here, so a caller must
  // take it when its own work begins.
  return studio_stores::prepare_stores(manifest, install_id, package_folder, digests, data_folder, backups_folder,
                                       &store_time_now, &log_store_undo_failure, migration_runner(road), time);
}

void put_back_stores(const std::filesystem::path& data_folder, std::span<const studio_stores::StoreBackup> backups) {
  studio_stores::copy_stores(data_folder, backups, &log_store_undo_failure);
}

}  // namespace kovra::runtime::studios
