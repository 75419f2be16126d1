#pragma once
// The kept releases of an install: one `studio_releases` row per kept package file, numbered by a
// per-install sequence, with the store levels the release left and the before-migration backups
// its installation took. Only the newest five rows of an install stay. The functions run inside a
// store job.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::studios {

inline constexpr std::int64_t kKeptReleases = 5;

// A before-migration backup an installation took: the store, the backup's id (its file name) and
// the store's level before the migration.
struct Taken {
  std::string store;
  std::string id;
  std::int64_t level = 0;
};

struct StudioRelease {
  std::string install_id;
  std::int64_t seq = 0;
  std::string version;
  std::string digest;
  std::string installed_at;
  // Store key -> level, ordered by key.
  json::Object levels;
  std::vector<Taken> backups;
};

// Appends the install's next release, trims the install to its newest five rows and answers the
// digests those rows keep (each once, newest first).
Result<std::vector<std::string>> record_release(sqlite::Database& db, const StudioRelease& release);

// The install's rows, newest first; a row whose levels or backups do not read fails the list.
Result<std::vector<StudioRelease>> list_releases(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::studios
