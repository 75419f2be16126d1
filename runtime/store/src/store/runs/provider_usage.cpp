// The provider usage rows.

#include "kovra/runtime/store/provider_usage.hpp"

#include "kovra/base/sqlite_bind.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Adds one usage row under a fresh random id, with the report text as given; the values are bound
// by position, so their order must match the table's columns.
Result<void> record_provider_usage(sqlite::Database& db, std::string_view run_id, std::string_view report,
                                   std::int64_t latency_ms) {
  return sqlite::exec(db, "INSERT INTO provider_usage VALUES(?1,?2,?3,?4,?5)", uuid::v4(), run_id, report, latency_ms,
                      now_rfc3339());
}

}  // namespace kovra::runtime::store
