#pragma once
// The rows of `remote_drafts`: the drafts the desktop app keeps for this device's conversations
// (scope 'local') and for the account's other hosts (scope 'remote', which also holds the
// controller's preferences). Values are compact JSON texts; reading them back is the caller's.
//
// Every operation runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

inline constexpr std::string_view kLocalScope = "local";
inline constexpr std::string_view kRemoteScope = "remote";

// The stored text of (scope, key); none when there is no such row.
Result<std::optional<std::string>> load_draft(sqlite::Database& db, std::string_view scope, std::string_view key);

// Inserts the row, or replaces the whole stored value of an existing one.
Result<void> store_draft(sqlite::Database& db, std::string_view scope, std::string_view key, std::string_view value);

// Deletes the row of (scope, key), if any.
Result<void> delete_draft(sqlite::Database& db, std::string_view scope, std::string_view key);

// Inserts the row unless one exists; answers whether it did.
Result<bool> insert_draft_if_absent(sqlite::Database& db, std::string_view scope, std::string_view key,
                                    std::string_view value);

// Deletes every row of scope 'remote': the remote account's drafts and the controller's preferences.
Result<void> delete_remote_drafts(sqlite::Database& db);

}  // namespace kovra::runtime::store::remote
