// The transcript's pages with what the planner needs to take them (journal_transcript_pages.hpp).

#include "journal_transcript_pages.hpp"

#include "kovra/agent_history/lifecycle.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/summaries.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::journal {

namespace ports = agent_core::ports;

// Only the rows come back, in page order: nothing here tells the caller whether more rows follow,
// which page_after reports through `last`.
Result<std::vector<agent_types::context::JournalRow>> rows_after(store::Store::Locked& store,
                                                                 std::string_view session_id, std::int64_t sequence) {
  KOVRA_TRY(auto page, store::transcript_page(store, session_id, sequence));
  std::vector<agent_types::context::JournalRow> rows;
  rows.reserve(page.size());
  for (auto& entry : page) rows.push_back({std::move(entry.run_id), std::move(entry.message), entry.sequence});
  return rows;
}

Result<ports::HistoryMarks> marks_of(sqlite::Database& db, std::string_view session_id) {
  KOVRA_TRY(const auto stored, store::history_marks(db, session_id));
  ports::HistoryMarks marks;
  marks.latest_sequence = stored.latest_sequence;
  marks.latest_summary = stored.latest_summary;
  return marks;
}

// All reads go through the one locked store the caller holds, so the rows, states and marks of a
// page belong together. Any failing read fails the whole page.
Result<ports::TranscriptPage> page_after(store::Store::Locked& store, std::string_view session_id,
                                         std::int64_t sequence, std::string_view run_id) {
  ports::TranscriptPage out;
  KOVRA_TRY(auto page, store::history_page(store, session_id, sequence, run_id));
  out.rows.reserve(page.entries.size());
  for (auto& entry : page.entries) {
    out.rows.push_back({std::move(entry.run_id), std::move(entry.message), entry.sequence});
  }
  out.through = page.through;
  out.last = !page.more;
  // A page without rows needs no state lookup and keeps its default states. The run ids are taken
  // from `out.rows`, because the loop above has already moved them out of `page.entries`.
  if (!out.rows.empty()) {
    const auto runs = ports::runs_to_state(out.rows, run_id);
    KOVRA_TRY(out.states, agent_history::lifecycle::run_states(store.connection(), agent_history::IndexLayout::desktop,
                                                               session_id, runs));
  }
  // Marks are filled in on the last page alone; on an earlier page they hold defaults, so check
  // `last` before using them.
  if (out.last) {
    KOVRA_TRY(out.marks, marks_of(store.connection(), session_id));
  }
  return out;
}

// With `most` at 0 nothing is read and the list is empty. With `most` at 3 and a second page that
// is the last, two pages come back. An error on a later page drops the pages already collected.
Result<std::vector<ports::TranscriptPage>> pages_after(store::Store::Locked& store, std::string_view session_id,
                                                       std::int64_t sequence, std::string_view run_id,
                                                       std::size_t most) {
  std::vector<ports::TranscriptPage> pages;
  while (pages.size() < most) {
    KOVRA_TRY(auto page, page_after(store, session_id, sequence, run_id));
    // `last` and the next start are taken before the push, since the page is moved from there.
    const bool last = page.last;
    sequence = page.reaches(sequence);
    pages.push_back(std::move(page));
    if (last) break;
  }
  return pages;
}

}  // namespace kovra::runtime::journal
