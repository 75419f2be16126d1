#pragma once
// The person's decisions about what an installed Studio's core may reach, kept in the state
// database: the package digest trusted to run natively (`studio_trust`), developer mode (the
// metadata row `studio_developer_mode`, on only when it is "1"), and each granted folder
// (`studio_folders`). Every function runs inside a store job.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_access {

inline constexpr std::string_view kDeveloperModeKey = "studio_developer_mode";

// With a digest the install's trust is that digest from now on; without one it goes.
Result<void> set_trust(sqlite::Database& db, std::string_view install_id, const std::optional<std::string>& digest);
Result<std::optional<std::string>> trusted_digest(sqlite::Database& db, std::string_view install_id);

// `path` must be UTF-8 ("studio_folder_unavailable"); a second grant of a key replaces the first.
Result<void> grant_folder(sqlite::Database& db, std::string_view install_id, std::string_view key,
                          std::string_view path);
// Whether a grant was there to revoke.
Result<bool> revoke_folder(sqlite::Database& db, std::string_view install_id, std::string_view key);
// (key, path) by key.
Result<std::vector<std::pair<std::string, std::string>>> granted_folders(sqlite::Database& db,
                                                                         std::string_view install_id);
// The folders, then the trust, of an install that goes.
Result<void> forget_install(sqlite::Database& db, std::string_view install_id);

Result<bool> developer_mode(sqlite::Database& db);
Result<void> set_developer_mode(sqlite::Database& db, bool on);

}  // namespace kovra::runtime::store::studio_access
