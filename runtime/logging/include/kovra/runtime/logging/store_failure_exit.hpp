#pragma once
// The end of a runtime that can no longer keep its state: an event row, a run's end or a process
// record that cannot be written (a full disk, a failed write of the database or its log). What
// the app was told would otherwise not be durable, so the process ends; but first it says why,
// in the runtime log and on standard error, each wherever it can still be written (a full data
// folder may leave the log's folder room, or the reverse).

#include <string_view>

namespace kovra::runtime::logging {

// The exit status of a process ended for a store failure.
inline constexpr int kStoreFailureStatus = 74;

// Writes one line on standard error and one error record `store_failure_exit` naming
// `operation` and SQLite's `message`, waits (bounded) for the record to reach the log, then ends
// the process with status 74 without running its exit handlers. A second caller meanwhile waits
// for the first one's end.
[[noreturn]] void end_for_store_failure(std::string_view operation, std::string_view message) noexcept;

}  // namespace kovra::runtime::logging
