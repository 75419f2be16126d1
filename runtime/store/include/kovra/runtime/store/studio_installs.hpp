#pragma once
// The rows of installed Studios (`studio_installs`) and of the releases each keeps
// (`studio_releases`), as the texts stored; the Studio service reads its manifests and levels
// from them. Every function runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_installs {

struct InstallRow {
  std::string id;
  std::string studio_id;
  std::string version;
  std::string digest;
  std::string manifest;
  std::optional<std::string> icon;
  std::string installed_at;
  std::string updated_at;
  std::string source;
};

// A row whose columns are not texts (the icon may be null) fails with `studio_registry`.
Result<std::optional<InstallRow>> by_id(sqlite::Database& db, std::string_view install_id);
Result<std::optional<InstallRow>> by_studio_id(sqlite::Database& db, std::string_view studio_id);
// Newest install first.
Result<std::vector<InstallRow>> all(sqlite::Database& db);

struct InstallValues {
  std::string_view version;
  std::string_view digest;
  std::string_view manifest;
  const std::optional<std::string>& icon;
  std::string_view source;
  std::string_view now;
};
// A first install of the Studio, installed and updated now.
Result<void> insert(sqlite::Database& db, std::string_view id, std::string_view studio_id,
                    const InstallValues& values);
// A later release over the install.
Result<void> update(sqlite::Database& db, std::string_view id, const InstallValues& values);
Result<void> remove(sqlite::Database& db, std::string_view id);

struct ReleaseRow {
  std::int64_t seq = 0;
  std::string version;
  std::string digest;
  std::string installed_at;
  std::string levels;   // JSON text
  std::string backups;  // JSON text
};
// Appends a release after the install's newest and keeps only the newest `kept`.
Result<void> record_release(sqlite::Database& db, std::string_view install_id, const ReleaseRow& release,
                            std::int64_t kept);
// Newest first.
Result<std::vector<ReleaseRow>> releases(sqlite::Database& db, std::string_view install_id);
Result<void> remove_releases(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::store::studio_installs
