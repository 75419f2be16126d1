#pragma once
// Which connections of an install the person configured: the rows of `studio_connections`. The
// secrets themselves live in the desktop app's vault, never here. Store calls: run them in store
// jobs.

#include <map>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_connections {

// Key to `configured_at` of the install's configured connections, ordered by key.
Result<std::map<std::string, std::string>> list_configured(sqlite::Database& db, std::string_view install_id);

// Marks the connection configured now (its row made, or its time moved) or not (its row deleted).
Result<void> set_configured(sqlite::Database& db, std::string_view install_id, std::string_view key, bool configured);

// Deletes every row of the install.
Result<void> delete_all_configured(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::store::studio_connections
