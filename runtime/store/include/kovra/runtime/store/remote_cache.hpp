#pragma once
// The remote cache: the relay replies the controller read ("read" rows) and the resources it
// transferred ("resource" rows), by key. It is bounded at 100 rows and 8388608 characters of
// stored text, the oldest rows going first; a value too large to keep replaces nothing older.
//
// Every operation runs on the caller's locked connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

inline constexpr std::size_t kCacheRows = 100;
inline constexpr std::size_t kCacheCharacters = 8388608;

struct CachedRow {
  std::string value;  // compact JSON text
  std::string at;     // when it was written, RFC 3339
};

// The kept row of `key` of that kind; none when there is none.
Result<std::optional<CachedRow>> read_cached(sqlite::Database& db, std::string_view key, std::string_view kind);

// Upserts the compact text of `value` (an existing row keeps its kind) and trims the cache. A text
// over the size bound is not written: the key's older row is deleted and the rest stay.
Result<void> write_cached(sqlite::Database& db, std::string_view key, std::string_view kind, const json::Value& value);

// Keeps the 100 latest rows, then deletes the oldest until the stored text fits the bound.
Result<void> trim_cache(sqlite::Database& db);

// Deletes every row of both kinds.
Result<void> clear_cache_rows(sqlite::Database& db);

}  // namespace kovra::runtime::store::remote
