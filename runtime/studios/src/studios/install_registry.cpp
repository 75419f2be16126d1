// Reading the install registry.

#include "kovra/runtime/studios/install_registry.hpp"

#include <string>

#include "kovra/runtime/store/studio_installs.hpp"
#include "kovra/runtime/studios/localized_json.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;

// Turns rows of the install table into InstalledStudio values, and those values into their JSON
// form. The lookups all pass through read_row, which parses the manifest text on each read, so
// nothing is cached here. A manifest that does not parse fails the whole lookup, while a source
// text that does not parse is replaced by an object of kind "file". An install that is not there
// is an empty optional, not an error.
json::Value source_value(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::move(parsed).value();
  return json::Object{{"kind", "file"}};
}

Result<InstalledStudio> read_row(store::studio_installs::InstallRow row) {
  InstalledStudio install;
  install.id = std::move(row.id);
  install.studio_id = std::move(row.studio_id);
  install.version = std::move(row.version);
  install.digest = std::move(row.digest);
  KOVRA_TRY(install.manifest, sc::StudioManifest::from_json_text(row.manifest));
  install.icon = std::move(row.icon);
  install.installed_at = std::move(row.installed_at);
  install.updated_at = std::move(row.updated_at);
  install.source = source_value(row.source);
  return install;
}

// Keeps three results apart: a store failure is passed on, a missing row becomes an empty
// optional, and a row whose manifest does not read becomes an error, so it is not mistaken for a
// missing install.
Result<std::optional<InstalledStudio>> read_one(Result<std::optional<store::studio_installs::InstallRow>> found) {
  if (!found) return found.error();
  if (!*found) return std::optional<InstalledStudio>();
  KOVRA_TRY(auto install, read_row(std::move(**found)));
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
  // An absent description is written as null, as is an absent icon, so both keys are in the object
  // either way.
  out.emplace("description", manifest.description ? localized_json(*manifest.description) : json::Value(nullptr));
  out.emplace("icon", icon ? json::Value(*icon) : json::Value(nullptr));
  out.emplace("surfaces", surfaces_view(manifest.surfaces));
  // Tells only whether the manifest has a core, nothing of what is in it.
  out.emplace("core", manifest.core.has_value());
  out.emplace("stores", stores_view(manifest.stores));
  out.emplace("source", source);
  out.emplace("installed_at", installed_at);
  out.emplace("updated_at", updated_at);
  return out;
}

Result<std::optional<InstalledStudio>> get_install(sqlite::Database& db, std::string_view install_id) {
  return read_one(store::studio_installs::by_id(db, install_id));
}

Result<std::optional<InstalledStudio>> find_install_by_studio_id(sqlite::Database& db, std::string_view studio_id) {
  return read_one(store::studio_installs::by_studio_id(db, studio_id));
}

Result<std::vector<InstalledStudio>> list_installs(sqlite::Database& db) {
  KOVRA_TRY(auto rows, store::studio_installs::all(db));
  std::vector<InstalledStudio> out;
  for (auto& row : rows) {
    // One row that does not read fails the whole list; the rows read before it are dropped with
    // `out`.
    KOVRA_TRY(auto install, read_row(std::move(row)));
    out.push_back(std::move(install));
  }
  return out;
}

}  // namespace kovra::runtime::studios
