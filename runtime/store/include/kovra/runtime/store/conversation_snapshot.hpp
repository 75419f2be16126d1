#pragma once
// The state of one conversation as a remote controller shows it, read fresh when an outbox event is
// built: header, latest runs and activities, what waits, the execution, the agent block, and the
// message the entry names with its submission and resources.
//
// Runs on the caller's locked connection; it only reads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

inline constexpr std::size_t kSnapshotRuns = 10;
inline constexpr std::size_t kSnapshotActivities = 20;
inline constexpr std::size_t kSnapshotReports = 30;
inline constexpr std::size_t kSnapshotTextScalars = 4000;

// The 11-key payload; the caller made sure the conversation exists and is not a helper's.
Result<json::Object> conversation_snapshot(sqlite::Database& db, std::string_view conversation_id,
                                           const std::optional<std::string>& message_id);

// `text` cut to its first `limit` scalar values followed by "…" when it is longer.
std::string cut_text(std::string_view text, std::size_t limit = kSnapshotTextScalars);

}  // namespace kovra::runtime::store::remote
