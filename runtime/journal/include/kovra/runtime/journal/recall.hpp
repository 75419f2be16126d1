#pragma once
// What a conversation leaves open and what it did lately, read from the state database for the
// model when a run recovers: actions whose outcome is not settled, the latest change to each file,
// pending approvals and running processes, and the newest settled actions. Journal evidence only:
// grants and remote checks stay authoritative, which the report says in so many words.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal::recall {

// Settled file records shown in a shortened open-work report; the rest go to a stored tool output.
inline constexpr std::size_t kShownSettledFiles = 8;
// Recent settled actions listed at most.
inline constexpr std::size_t kRecentActionLimit = 20;

// The open-work report of the conversation: `actions`, `pending_approvals`, `running_processes`,
// `authority`, and `completed_resources` when too many settled file records had to be left out.
// The full report is then stored as a tool output of `run_id`, named by a digest of its text so
// that an unchanged conversation stores it once, and the conversation's earlier full reports that
// no live run can have been shown go (open_work_reports.hpp). While the conversation's recall holds, the
// report made last is answered again without being made or stored anew. Malformed action JSON
// gives null members, never a failure; any database failure fails the whole call.
Result<json::Object> unsettled_work(store::Store::Locked& store, std::string_view conversation_id,
                                    std::string_view run_id);

// The conversation's newest settled actions that are not reads, newest first.
Result<json::Array> recent_actions(store::Store::Locked& store, std::string_view conversation_id);

// The tool output id of a full open-work report: the first 16 bytes of SHA-256 over the
// conversation id, ':' and the report text, as a hyphenated lower-case UUID text.
std::string report_output_id(std::string_view conversation_id, std::string_view report_text);

}  // namespace kovra::runtime::journal::recall
