#pragma once
// The two readers of the journal that the index and the history reads share: one journal entry of
// a scope, and one stored tool output of a scope, in the tables of the given layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

struct JournalEntry {
  std::string run_id;
  std::string payload;
};

// None when the scope has no entry with that sequence.
Result<std::optional<JournalEntry>> journal_entry(IndexLayout layout, sqlite::Database& db, std::string_view scope,
                                                  std::int64_t sequence);

// The stored output's text; none when the scope has no output with that reference.
Result<std::optional<std::string>> stored_output(IndexLayout layout, sqlite::Database& db, std::string_view scope,
                                                 std::string_view output_ref);

}  // namespace kovra::agent_history::index
