#pragma once
// The run scope a remote command that starts or steers a run is admitted with: the grant revision
// it was checked against, its permissions bound later by the run it started.
//
// Runs on the caller's locked connection, inside the caller's transaction.

#include <cstdint>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

// Writes the scope row of an admitted command; its permissions stay unbound.
Result<void> insert_run_scope(sqlite::Database& db, std::string_view command_id, std::int64_t grant_revision);

}  // namespace kovra::runtime::store::remote
