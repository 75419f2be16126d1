#pragma once
// The transcript's pages as the planner takes them, read on the job's own connection: the rows
// after a sequence, the run states their user rows need, whether a row follows, and with the last
// page the history marks of the same moment.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal {

Result<std::vector<agent_types::context::JournalRow>> rows_after(store::Store::Locked& store,
                                                                 std::string_view session_id, std::int64_t sequence);

Result<agent_core::ports::HistoryMarks> marks_of(sqlite::Database& db, std::string_view session_id);

// One page after `sequence`; the states are those of the user rows of runs other than `run_id`.
Result<agent_core::ports::TranscriptPage> page_after(store::Store::Locked& store, std::string_view session_id,
                                                     std::int64_t sequence, std::string_view run_id);

// Up to `most` pages after `sequence`, one after the other, ending early at the last one.
Result<std::vector<agent_core::ports::TranscriptPage>> pages_after(store::Store::Locked& store,
                                                                   std::string_view session_id, std::int64_t sequence,
                                                                   std::string_view run_id, std::size_t most);

}  // namespace kovra::runtime::journal
