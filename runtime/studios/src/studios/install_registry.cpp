// Reading the install registry.

#include "kovra/runtime/studios/install_registry.hpp"

#include <sqlite3.h>

#include <string>

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/studios/localized_json.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;

constexpr std::string_view kColumns =
    "SELECT id,studio_id,version,digest,manifest,icon,installed_at,updated_at,source";

constexpr int kIconColumn = 5;
constexpr int kColumnCount = 9;

Result<std::string> text_column(const sqlite::Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) {
    return Error("studio_registry", "studio_installs holds a value that is not text");
  }
  return std::string(stmt.column_text(column));
}

json::Value source_value(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(parsed).value();
  return json::Object{{"kind", "file"}};
}

Result<InstalledStudio> read_row(const sqlite::Statement& stmt) {
  InstalledStudio install;
  std::string texts[kColumnCount];
  for (int column = 0; column < kColumnCount; ++column) {
    if (column == kIconColumn && stmt.column_is_null(column)) continue;
    KOVRA_TRY(texts[column], text_column(stmt, column));
  }
  install.id = std::move(texts[0]);
  install.studio_id = std::move(texts[1]);
  install.version = std::move(texts[2]);
  install.digest = std::move(texts[3]);
  KOVRA_TRY(install.manifest, sc::StudioManifest::from_json_text(texts[4]));
  if (!stmt.column_is_null(kIconColumn)) install.icon = std::move(texts[kIconColumn]);
  install.installed_at = std::move(texts[6]);
  install.updated_at = std::move(texts[7]);
  install.source = source_value(texts[8]);
  return install;
}

Result<std::optional<InstalledStudio>> read_one(sqlite::Database& db, std::string_view tail, std::string_view key) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, std::string(kColumns) + std::string(tail), key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<InstalledStudio>();
  KOVRA_TRY(auto install, read_row(stmt));
  return std::optional<InstalledStudio>(std::move(install));
}

json::Value surfaces_view(const sc::Surfaces& surfaces) {
  json::Array modes;
  for (const auto mode : surfaces.main.modes) modes.emplace_back(sc::surface_mode_name(mode));
  json::Object main;
  main.emplace("modes", std::move(modes));
  main.emplace("default", sc::surface_mode_name(surfaces.main.default_mode));
  return json::Object{{"main", std::move(main)}};
}

json::Value stores_view(const std::vector<sc::StudioStore>& stores) {
  json::Array out;
  for (const auto& store : stores) {
    out.emplace_back(json::Object{{"key", store.key}, {"kind", sc::store_kind_name(store.kind)}});
  }
  return out;
}

}  // namespace

json::Value InstalledStudio::to_json() const {
  json::Object out;
  out.emplace("id", id);
  out.emplace("studio_id", studio_id);
  out.emplace("version", version);
  out.emplace("digest", digest);
  out.emplace("name", localized_json(manifest.name));
  out.emplace("description", manifest.description ? localized_json(*manifest.description) : json::Value(nullptr));
  out.emplace("icon", icon ? json::Value(*icon) : json::Value(nullptr));
  out.emplace("surfaces", surfaces_view(manifest.surfaces));
  out.emplace("core", manifest.core.has_value());
  out.emplace("stores", stores_view(manifest.stores));
  out.emplace("source", source);
  out.emplace("installed_at", installed_at);
  out.emplace("updated_at", updated_at);
  return out;
}

Result<std::optional<InstalledStudio>> get_install(sqlite::Database& db, std::string_view install_id) {
  return read_one(db, " FROM studio_installs WHERE id=?1", install_id);
}

Result<std::optional<InstalledStudio>> find_install_by_studio_id(sqlite::Database& db, std::string_view studio_id) {
  return read_one(db, " FROM studio_installs WHERE studio_id=?1", studio_id);
}

Result<std::vector<InstalledStudio>> list_installs(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, store::detail::bound(
                           db, std::string(kColumns) + " FROM studio_installs ORDER BY installed_at DESC, id"));
  std::vector<InstalledStudio> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    KOVRA_TRY(auto install, read_row(stmt));
    out.push_back(std::move(install));
  }
  return out;
}

}  // namespace kovra::runtime::studios
