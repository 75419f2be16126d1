// The kept-release rows of `studio_releases`.

#include "kovra/runtime/studios/release_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kovra/runtime/store/studio_installs.hpp"

namespace kovra::runtime::studios {
namespace {

constexpr std::string_view kUnreadableRow = "studio_releases holds a row that does not read";

// Sorting makes equal levels give equal text: {"b": 2, "a": 1} and {"a": 1, "b": 2} are both
// stored as {"a":1,"b":2}.
std::string levels_text(const json::Object& levels) {
  // Keys ascending, whatever order the caller built them in.
  std::vector<std::pair<std::string, json::Value>> sorted;
  for (const auto& [key, value] : levels) sorted.emplace_back(std::string(key), value);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [key, value] : sorted) out.emplace(key, std::move(value));
  return json::to_string(json::Value(std::move(out)));
}

// Writes the three keys read_taken requires, in the order of the vector; a key renamed here makes
// stored rows unreadable.
std::string backups_text(const std::vector<Taken>& backups) {
  json::Array out;
  for (const auto& taken : backups) {
    out.emplace_back(json::Object{{"store", taken.store}, {"id", taken.id}, {"level", taken.level}});
  }
  return json::to_string(json::Value(std::move(out)));
}

// A level must be an integer from 0 to 4294967295; -1, 1.5 or "1" refuses the whole row. Later
// code relies on this and takes the values as int64 without checking.
Result<json::Object> read_levels(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return Error::coded("studio_registry", kUnreadableRow);
  for (const auto& [key, value] : parsed->as_object()) {
    if (!value.is_int64() || value.as_int64() < 0 || value.as_int64() > UINT32_MAX) {
      return Error::coded("studio_registry", kUnreadableRow);
    }
  }
  return parsed->as_object();
}

// All three fields must be present with the right type, and the level is held to the same range as
// in read_levels. Extra keys are ignored.
Result<Taken> read_taken(const json::Value& item) {
  if (!item.is_object()) return Error::coded("studio_registry", kUnreadableRow);
  const auto& object = item.as_object();
  const auto* store = object.if_contains("store");
  const auto* id = object.if_contains("id");
  const auto* level = object.if_contains("level");
  if (store == nullptr || !store->is_string() || id == nullptr || !id->is_string() || level == nullptr ||
      !level->is_int64() || level->as_int64() < 0 || level->as_int64() > UINT32_MAX) {
    return Error::coded("studio_registry", kUnreadableRow);
  }
  return Taken{std::string(store->as_string()), std::string(id->as_string()), level->as_int64()};
}

// One bad item refuses the whole list, so a backup is never dropped silently; an empty array is
// valid.
Result<std::vector<Taken>> read_backups(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return Error::coded("studio_registry", kUnreadableRow);
  std::vector<Taken> out;
  for (const auto& item : parsed->as_array()) {
    KOVRA_TRY(auto taken, read_taken(item));
    out.push_back(std::move(taken));
  }
  return out;
}

}  // namespace

// Returns the digests still in the table after the write, read back and not worked out from the
// input. Two rows may share a digest, and it is returned once: rows A, B, A give A, B.
Result<std::vector<std::string>> record_release(sqlite::Database& db, const StudioRelease& release) {
  const store::studio_installs::ReleaseRow stored{0, release.version, release.digest, release.installed_at,
                                                  levels_text(release.levels), backups_text(release.backups)};
  KOVRA_TRY_VOID(store::studio_installs::record_release(db, release.install_id, stored, kKeptReleases));
  KOVRA_TRY(auto kept, list_releases(db, release.install_id));
  std::vector<std::string> digests;
  for (auto& row : kept) {
    if (std::find(digests.begin(), digests.end(), row.digest) == digests.end()) digests.push_back(row.digest);
  }
  return digests;
}

// Keeps the row order of the store, which list_versions depends on when it takes the first row as
// the candidate for the current version. One unreadable row fails the whole list.
Result<std::vector<StudioRelease>> list_releases(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto rows, store::studio_installs::releases(db, install_id));
  std::vector<StudioRelease> out;
  for (auto& row : rows) {
    StudioRelease release;
    release.install_id = std::string(install_id);
    release.seq = row.seq;
    release.version = std::move(row.version);
    release.digest = std::move(row.digest);
    release.installed_at = std::move(row.installed_at);
    KOVRA_TRY(release.levels, read_levels(row.levels));
    KOVRA_TRY(release.backups, read_backups(row.backups));
    out.push_back(std::move(release));
  }
  return out;
}

}  // namespace kovra::runtime::studios
