// The kept-release rows of `studio_releases`.

#include "kovra/runtime/studios/release_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::studios {
namespace {

std::string levels_text(const json::Object& levels) {
  // Keys ascending, whatever order the caller built them in.
  std::vector<std::pair<std::string, json::Value>> sorted;
  for (const auto& [key, value] : levels) sorted.emplace_back(std::string(key), value);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [key, value] : sorted) out.emplace(key, std::move(value));
  return json::to_string(json::Value(std::move(out)));
}

std::string backups_text(const std::vector<Taken>& backups) {
  json::Array out;
  for (const auto& taken : backups) {
    out.emplace_back(json::Object{{"store", taken.store}, {"id", taken.id}, {"level", taken.level}});
  }
  return json::to_string(json::Value(std::move(out)));
}

Error unreadable_row() { return Error("studio_registry", "studio_releases holds a row that does not read"); }

Result<json::Object> read_levels(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return unreadable_row();
  for (const auto& [key, value] : parsed->as_object()) {
    if (!value.is_int64() || value.as_int64() < 0 || value.as_int64() > UINT32_MAX) return unreadable_row();
  }
  return parsed->as_object();
}

Result<Taken> read_taken(const json::Value& item) {
  if (!item.is_object()) return unreadable_row();
  const auto& object = item.as_object();
  const auto* store = object.if_contains("store");
  const auto* id = object.if_contains("id");
  const auto* level = object.if_contains("level");
  if (store == nullptr || !store->is_string() || id == nullptr || !id->is_string() || level == nullptr ||
      !level->is_int64() || level->as_int64() < 0 || level->as_int64() > UINT32_MAX) {
    return unreadable_row();
  }
  return Taken{std::string(store->as_string()), std::string(id->as_string()), level->as_int64()};
}

Result<std::vector<Taken>> read_backups(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return unreadable_row();
  std::vector<Taken> out;
  for (const auto& item : parsed->as_array()) {
    KOVRA_TRY(auto taken, read_taken(item));
    out.push_back(std::move(taken));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> record_release(sqlite::Database& db, const StudioRelease& release) {
  KOVRA_TRY_VOID(store::detail::exec(
      db,
      "INSERT INTO studio_releases(install_id,seq,version,digest,installed_at,levels,backups) "
      "VALUES(?1,(SELECT COALESCE(MAX(seq),0)+1 FROM studio_releases WHERE install_id=?1),?2,?3,?4,?5,?6)",
      release.install_id, release.version, release.digest, release.installed_at, levels_text(release.levels),
      backups_text(release.backups)));
  KOVRA_TRY_VOID(store::detail::exec(db,
                                     "DELETE FROM studio_releases WHERE install_id=?1 AND seq NOT IN "
                                     "(SELECT seq FROM studio_releases WHERE install_id=?1 ORDER BY seq DESC LIMIT ?2)",
                                     release.install_id, kKeptReleases));
  KOVRA_TRY(auto kept, list_releases(db, release.install_id));
  std::vector<std::string> digests;
  for (auto& row : kept) {
    if (std::find(digests.begin(), digests.end(), row.digest) == digests.end()) digests.push_back(row.digest);
  }
  return digests;
}

Result<std::vector<StudioRelease>> list_releases(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db,
                                            "SELECT seq,version,digest,installed_at,levels,backups FROM "
                                            "studio_releases WHERE install_id=?1 ORDER BY seq DESC",
                                            install_id));
  std::vector<StudioRelease> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    StudioRelease release;
    release.install_id = std::string(install_id);
    release.seq = stmt.column_int64(0);
    release.version = std::string(stmt.column_text(1));
    release.digest = std::string(stmt.column_text(2));
    release.installed_at = std::string(stmt.column_text(3));
    KOVRA_TRY(release.levels, read_levels(stmt.column_text(4)));
    KOVRA_TRY(release.backups, read_backups(stmt.column_text(5)));
    out.push_back(std::move(release));
  }
  return out;
}

}  // namespace kovra::runtime::studios
