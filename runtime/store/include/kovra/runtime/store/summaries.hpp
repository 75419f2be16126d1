#pragma once
// The conversation's summary rows (`summaries`), each standing for the transcript up to its
// boundary: the newest one, the next one appended, and the high-water marks of the conversation's
// history (its newest transcript entry and newest summary row) that tell a cached context whether
// it is still current.
//
// Every operation runs on the caller's locked connection, inside whatever transaction is open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

struct SummaryRow {
  std::int64_t boundary = 0;
  std::string payload;
};
// The conversation's newest summary row; none before its first.
Result<std::optional<SummaryRow>> newest_summary(sqlite::Database& db, std::string_view conversation_id);
// What names the newest summary row without reading its payload: a row is never changed once
// written, so a reader that kept what it made of the row with this key may take that again.
struct SummaryKey {
  std::int64_t rowid = 0;
  std::string id;
  bool operator==(const SummaryKey&) const = default;
};
Result<std::optional<SummaryKey>> newest_summary_key(sqlite::Database& db, std::string_view conversation_id);
// Appends a summary row, dated now.
Result<void> append_summary(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                            std::int64_t boundary, std::string_view payload);

struct HistoryMarks {
  std::int64_t latest_sequence = 0;             // 0 for an empty transcript
  std::optional<std::int64_t> latest_summary;  // the newest summary's row id
};
Result<HistoryMarks> history_marks(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store
