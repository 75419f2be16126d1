#pragma once
// The files a shell command changed, kept against its `exec` call for the results page, which
// reads them back with the call's result (`tool_results_page.hpp`). Runs on the caller's locked
// connection.

#include <cstdint>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Records one changed file of the call, replacing an earlier row for the same path.
Result<void> record_command_file(sqlite::Database& db, std::string_view invocation_id, std::string_view path,
                                 std::int64_t size);

}  // namespace kovra::runtime::store
