#pragma once
// The history index's tables and triggers in the state database: creation, the check of the stored
// layout and version, and the rebuild of an index written by an older version.

#include <cstdint>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

// The version this index writes; 1 and 2 are rebuilt, anything else is refused.
inline constexpr std::int64_t kSchemaVersion = 3;

inline constexpr std::string_view kLayoutOrVersionMismatch = "history_index_layout_or_version_mismatch";

// Creates the index in `db`, or checks and upgrades the one there. On a current index it only
// gives new scopes of the journal a state row and recreates missing triggers. Statements of
// earlier batches stay when a later one fails: the caller's transaction decides.
Result<void> initialize(sqlite::Database& db, IndexLayout layout);

// Whether `db` records an index of `layout` at the current version. Where every `initialize` runs
// inside a transaction, as the state database's open does, that record commits with the objects of
// its version, so initialising again would change nothing; a failed read answers false.
bool recorded_current(sqlite::Database& db, IndexLayout layout);

}  // namespace kovra::agent_history::index
