// The install plan view.

#include "kovra/runtime/studios/plan_view.hpp"

#include "kovra/runtime/studios/localized_json.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;

// Builds the JSON that shows a user what a package would install. The shorter plan_view puts
// together the Studio's description, its permissions and the current installation; the one that
// takes a database looks that installation up first and passes it on. Missing parts appear as
// null, so the keys stay the same for every package.
json::Value studio_of(const sc::StudioManifest& manifest) {
  json::Object out;
  out.emplace("id", manifest.id);
  out.emplace("name", localized_json(manifest.name));
  out.emplace("description", manifest.description ? localized_json(*manifest.description) : json::Value(nullptr));
  out.emplace("version", manifest.version);
  return out;
}

// Both lists are there even when empty. Folders come from the manifest's permissions, but
// connections are a separate part of the manifest, shown here because their hosts are something
// the user agrees to as well.
json::Value permissions_of(const sc::StudioManifest& manifest) {
  json::Array folders;
  for (const auto& folder : manifest.permissions.folders) {
    folders.emplace_back(json::Object{{"purpose", localized_json(folder.purpose)},
                                      {"access", sc::folder_access_name(folder.access)}});
  }
  json::Array connections;
  for (const auto& connection : manifest.connections) {
    json::Array hosts;
    for (const auto& host : connection.hosts()) hosts.emplace_back(host);
    connections.emplace_back(json::Object{{"title", localized_json(connection.title())}, {"hosts", std::move(hosts)}});
  }
  json::Object out;
  out.emplace("folders", std::move(folders));
  out.emplace("connections", std::move(connections));
  return out;
}

// Null tells a first install from an update, where the installed version can be set beside the
// package's.
json::Value installed_of(const std::optional<InstalledStudio>& installed) {
  if (!installed) return nullptr;
  json::Object out;
  out.emplace("id", installed->id);
  out.emplace("version", installed->version);
  out.emplace("source", installed->source);
  return out;
}

}  // namespace

json::Value plan_view(std::string_view plan_id, const sc::StudioManifest& manifest, std::string_view digest,
                      const std::optional<InstalledStudio>& installed) {
  json::Object out;
  out.emplace("plan", plan_id);
  out.emplace("studio", studio_of(manifest));
  out.emplace("digest", digest);
  out.emplace("core", manifest.core ? json::Value(sc::core_kind_name(manifest.core->kind)) : json::Value(nullptr));
  out.emplace("permissions", permissions_of(manifest));
  out.emplace("installed", installed_of(installed));
  return out;
}

Result<json::Value> plan_view(sqlite::Database& db, std::string_view plan_id, const sc::StudioManifest& manifest,
                              std::string_view digest) {
  // Finds the installation by Studio id, whatever its version. A failed lookup is returned as an
  // error, never shown as "not installed".
  KOVRA_TRY(auto installed, find_install_by_studio_id(db, manifest.id));
  return plan_view(plan_id, manifest, digest, installed);
}

}  // namespace kovra::runtime::studios
