#pragma once
// The rows a table gained since an earlier look. The newest row of then is remembered in
// `metadata` by its key, and its rowid now is where the newer rows start: rowids keep the order
// rows were written in. Should the remembered row be gone, a row written later may have taken its
// rowid or a lower one, and the whole table counts as new. For the start-up repairs that need look
// only at rows written since the last start.

#include <cstdint>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::detail {

struct RowMark {
  std::string_view name;   // the `metadata` key
  std::string_view table;  // a table with rowids
  std::string_view key;    // its unique key column
};

// The rowid after which the table's rows are new; 0 when all of them are.
Result<std::int64_t> rows_after(sqlite::Database& db, const RowMark& mark);
// Remembers the newest row; writes nothing when it is the one already remembered, or the table
// is empty.
Result<void> remember_newest(sqlite::Database& db, const RowMark& mark);

// The runs and the messages as the start-up repairs look at them.
inline constexpr RowMark kRecoveredRuns{"startup_newest_run", "runs", "id"};
inline constexpr RowMark kRepairedMessages{"startup_newest_message", "messages", "id"};

}  // namespace kovra::runtime::store::detail
