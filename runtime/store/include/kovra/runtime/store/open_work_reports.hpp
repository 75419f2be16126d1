#pragma once
// The full open-work reports of a conversation, kept as tool outputs (tool_outputs.hpp) under the
// id their text names, and which of its runs may have been shown each.
//
// A report changes with every file a conversation writes, and each kept whole would make the
// folder grow as the square of the files. A run's requests show the model only the reports that
// run was given (an earlier run's evidence is not sent again), and a run is given the report
// current at each of its requests: so a report superseded while only runs that have ended could
// have been given it can no longer be named by any request. It goes when a newer report is
// stored, and a read of it finds no such output. The current report always stays.
//
// Every operation runs on the caller's locked connection.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::recall {

// The table of the stored reports of each conversation: (conversation_id, output_id, last_run),
// `last_run` NULL while the report is current, and once superseded the rowid of the conversation's
// newest run then: only the runs up to it can have been shown the report.
inline constexpr std::string_view kOpenWorkReports = "open_work_reports";

// The id of a conversation's full report: the first 16 bytes of SHA-256 over the conversation id,
// ':' and the report's text, as a hyphenated lower-case UUID text.
std::string report_output_id(std::string_view conversation_id, std::string_view report_text);

// Keeps the full report `payload` of the conversation under `id` (the same report kept again
// changes nothing) as the conversation's current one, and lets go of its superseded reports that
// no live run can have been shown. All of it or nothing.
Result<void> store_open_work_report(Store::Locked& store, std::string_view id, std::string_view conversation_id,
                                    std::string_view run_id, std::string_view payload);

// Notes the full reports an earlier build stored as superseded, so they go as newer ones are
// stored. An output is a report only when its id is the one its text names.
Result<void> note_earlier_reports(sqlite::Database& db);

}  // namespace kovra::runtime::store::recall
