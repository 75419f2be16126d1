#pragma once
// The journal rows of the calls other devices of the account delegate to this one
// (`device_invocations`): one row per admitted invocation, born `accepted`, moved to `dispatching`
// once right before its tool acts and `finished` once with its result. Rows are never deleted
// here; the account's one-time reset empties the table. Beside them, the cloud runs that gave the
// device back (`device_released_runs`), as many as the device's memory of them holds, and which of
// them owned the device (one list in `metadata`).
//
// None of these opens a transaction; they run on the caller's locked connection, inside its
// transaction where the caller needs one.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::device_invocations {

inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDispatching = "dispatching";
inline constexpr std::string_view kFinished = "finished";

// What admission compares a delivery with.
struct Recorded {
  std::string fingerprint;
  std::string actor;
  std::optional<std::string> result;  // the ToolResult text once finished
};

// A new row's values, in column order.
struct NewRow {
  std::string id;
  std::string fingerprint;
  std::string actor;
  std::string owner;    // the cloud run that asked
  std::string payload;  // the Invocation as compact JSON text
  std::string created_at;
};

// The row of one id, or none.
Result<std::optional<Recorded>> find(sqlite::Database& db, std::string_view id);

// Inserts the row in state `accepted` with no result.
Result<void> insert_accepted(sqlite::Database& db, const NewRow& row);

// `accepted` -> `dispatching` for the same id and fingerprint; false when no row changed (not
// there, another fingerprint, or already past `accepted`).
Result<bool> mark_dispatching(sqlite::Database& db, std::string_view id, std::string_view fingerprint);

// Any state -> `finished` with the result, for the same id and fingerprint while no result is
// stored; false when no row changed.
Result<bool> record_result(sqlite::Database& db, std::string_view id, std::string_view fingerprint,
                           std::string_view result);

// The payload and result of the row of `id` recorded for `actor` with `fingerprint`; none without.
struct Scoped {
  std::string payload;
  std::optional<std::string> result;
};
Result<std::optional<Scoped>> find_scoped(sqlite::Database& db, std::string_view id, std::string_view actor,
                                          std::string_view fingerprint);

// The rows still without a result (`accepted` or `dispatching`), in admission order.
struct Unfinished {
  std::string id;
  std::string fingerprint;
  std::string state;
  std::string payload;
};
Result<std::vector<Unfinished>> unfinished(sqlite::Database& db);

// The state of the row of `id`, or none; for checks and diagnostics.
Result<std::optional<std::string>> state_of(sqlite::Database& db, std::string_view id);

// Visits the results of the finished rows of `actor` and `owner`, newest first, until `visit`
// answers true (stop) or fails.
Result<void> visit_finished_results(sqlite::Database& db, std::string_view actor, std::string_view owner,
                                    const std::function<Result<bool>(std::string_view result)>& visit);

// Whether `owner`, a cloud run, has a row of `actor`: a call of it was admitted, so it held the
// device, whatever a later process remembers of it.
Result<bool> has_calls(sqlite::Database& db, std::string_view actor, std::string_view owner);

// Visits the payloads of every row of `actor` and `owner` until `visit` answers true or fails.
Result<void> visit_payloads(sqlite::Database& db, std::string_view actor, std::string_view owner,
                            const std::function<Result<bool>(std::string_view payload)>& visit);

// One release as the device's memory of released runs takes it: `cloud_run_id` moves to the
// newest place (a run not remembered yet takes one), the runs of `forgotten` are forgotten, and
// when `owners` is given it is the whole list of the remembered runs that owned the device. The
// memory decides; the rows follow it.
struct ReleasedChange {
  std::string cloud_run_id;
  std::string released_at;
  std::vector<std::string> forgotten;
  std::optional<std::vector<std::string>> owners;
};
Result<void> remember_released(sqlite::Database& db, const ReleasedChange& change);
// The newest `most` released runs, oldest first.
Result<std::vector<std::string>> released_runs(sqlite::Database& db, std::size_t most);
// Which of the released runs owned the device; none when what is stored does not read as their
// list.
Result<std::optional<std::vector<std::string>>> released_owners(sqlite::Database& db);

}  // namespace kovra::runtime::store::device_invocations
