#pragma once
// The usage rows of a run's provider calls: one per answered request, with the provider's usage
// report and the request's latency.

#include <cstdint>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Appends a usage row (a fresh id, the run, the report's JSON text, the latency, now).
Result<void> record_provider_usage(sqlite::Database& db, std::string_view run_id, std::string_view report,
                                   std::int64_t latency_ms);

}  // namespace kovra::runtime::store
