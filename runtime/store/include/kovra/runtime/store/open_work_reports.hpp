#pragma once
// The full open-work reports of a conversation, kept as tool outputs (tool_outputs.hpp) under the
// id their text names, and the runs each was shown to.
//
// A report changes with every file a conversation writes, and each kept whole would make the
// folder grow as the square of the files. A run's requests show the model only the reports that
// run was given (an earlier run's evidence is not sent again), so a report no live run was shown
// can no longer be named by any request: once a newer one is stored it goes, and a read of it
// finds no such output. The newest report of a conversation always stays.
//
// Every operation runs on the caller's locked connection.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::recall {

// The table of which run was shown which stored report: (conversation_id, output_id, run_id).
inline constexpr std::string_view kOpenWorkReports = "open_work_reports";

// The id of a conversation's full report: the first 16 bytes of SHA-256 over the conversation id,
// ':' and the report's text, as a hyphenated lower-case UUID text.
std::string report_output_id(std::string_view conversation_id, std::string_view report_text);

// Keeps the full report `payload` of the conversation under `id` (the same report kept again
// changes nothing), notes that `run_id` was shown it and, when it was new, lets go of the
// conversation's earlier reports that no live run was shown. All of it or nothing.
Result<void> store_open_work_report(Store::Locked& store, std::string_view id, std::string_view conversation_id,
                                    std::string_view run_id, std::string_view payload);

// Notes that `run_id` was shown the conversation's stored report `id` too.
Result<void> note_report_shown(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                               std::string_view run_id);

// Notes the full reports an earlier build stored as shown to the runs that stored them, so they go
// as newer ones are stored. An output is a report only when its id is the one its text names.
Result<void> note_earlier_reports(sqlite::Database& db);

}  // namespace kovra::runtime::store::recall
