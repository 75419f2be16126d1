#pragma once
// The `metadata` rows of the lent device profile: the stored profile text and the grant revision
// counter, which only ever grows by one per configuration and is never lowered, so that no call
// made under an earlier grant matches a later one. Runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::device_profile {

// The counter; none without a row. A stored value outside 0..4294967295 fails.
Result<std::optional<std::uint32_t>> revision(sqlite::Database& db);
// Counts one up and stores it (a text that is no number counts as 0). At the top of the range it
// fails and stores nothing: the remote side compares revisions, so they never wrap.
Result<std::uint32_t> advance_revision(sqlite::Database& db);

// The account the database is bound to; none before any binding.
Result<std::optional<std::string>> remote_account(sqlite::Database& db);

Result<std::optional<std::string>> stored_profile(sqlite::Database& db);
Result<void> store_profile(sqlite::Database& db, std::string_view text);
Result<void> delete_profile(sqlite::Database& db);

}  // namespace kovra::runtime::store::device_profile
