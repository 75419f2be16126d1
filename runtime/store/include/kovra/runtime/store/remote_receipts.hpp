#pragma once
// One receipt per relayed command, keyed by the command id, so that each command happens at most
// once: "accepted" when admitted, "applied" or "rejected" when finished, "uncertain" when its
// outcome cannot be known. A receipt reply is {"command_id", "status", "result", "error"}.
//
// Every operation runs on the caller's locked connection.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

inline constexpr std::string_view kOutcomeUncertain = "remote_outcome_requires_reconciliation";
inline constexpr std::string_view kCommandFailed = "remote_command_failed";

// A finished command: its result, or the error text that refused it.
using Outcome = std::variant<json::Value, Error>;

// Writes "accepted" for a new command; a second receipt under one id is the database's error.
Result<void> insert_receipt(sqlite::Database& db, std::string_view command_id, std::string_view fingerprint);

// The stored receipt; none when there is none; "remote_command_conflict" under another fingerprint.
Result<std::optional<json::Value>> lookup_receipt(sqlite::Database& db, std::string_view command_id,
                                                  std::string_view fingerprint);

// Settles an "accepted" or "uncertain" receipt; a final receipt is answered unchanged. A result for
// an id without a receipt is "remote_command_unavailable"; an error for one answers the rejected
// receipt as it would have been written.
Result<json::Value> finish_receipt(sqlite::Database& db, std::string_view command_id, const Outcome& outcome);

// "accepted" becomes "uncertain"; any other status is answered as stored; "remote_command_unavailable"
// for an unknown id.
Result<json::Value> mark_uncertain(sqlite::Database& db, std::string_view command_id);

// What the command left behind under its id: its submission, else its run, else its queued input;
// null when none carries it.
Result<json::Value> command_effect(sqlite::Database& db, std::string_view command_id);

// The code a receipt carries for a failure text: the text itself when it is 7 to 87 characters of
// [a-z_] beginning "remote_", else "remote_command_failed".
std::string receipt_error_code(std::string_view text);

}  // namespace kovra::runtime::store::remote
