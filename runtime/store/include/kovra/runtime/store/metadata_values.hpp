#pragma once
// The `metadata` rows that hold one text each under a key: the reads and the replacing write the
// modules above the store use for their own keys. Runs on the caller's locked connection.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// The value under the key; none without a row.
Result<std::optional<std::string>> metadata_value(sqlite::Database& db, std::string_view key);
// Sets the value under the key, replacing one there.
Result<void> set_metadata_value(sqlite::Database& db, std::string_view key, std::string_view value);

}  // namespace kovra::runtime::store
