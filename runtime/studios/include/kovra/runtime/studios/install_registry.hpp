#pragma once
// The install registry: one row of `studio_installs` per installed Studio, the three reads every
// other Studio operation uses, and the desktop view of an install. Rows are written by the install
// commit and deleted by uninstall; nothing here writes them. The reads run inside a store job.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kNotInstalled = "studio_not_installed";
// What a method answers for an id with no install: a plain error, which the reply carries as
// RUNTIME_ERROR with the code as its text, like every failure of the Studio service's own.
inline Error not_installed() { return Error::coded(kNotInstalled); }

struct InstalledStudio {
  std::string id;
  std::string studio_id;
  std::string version;
  std::string digest;
  std::string installed_at;
  std::string updated_at;
  std::optional<std::string> icon;
  studio_contract::StudioManifest manifest;
  // Where the package came from; a stored text that is no JSON reads as {"kind":"file"}.
  json::Value source;

  // The desktop view: id, studio_id, version, digest, name, description, icon, surfaces, core,
  // stores, source, installed_at, updated_at.
  json::Value to_json() const;
};

// A stored manifest that no longer reads makes its install unreadable: the read fails with the
// manifest reader's failure.
Result<std::optional<InstalledStudio>> get_install(sqlite::Database& db, std::string_view install_id);
Result<std::optional<InstalledStudio>> find_install_by_studio_id(sqlite::Database& db, std::string_view studio_id);
// Newest first, equal times by install id; one unreadable install fails the whole list.
Result<std::vector<InstalledStudio>> list_installs(sqlite::Database& db);

}  // namespace kovra::runtime::studios
