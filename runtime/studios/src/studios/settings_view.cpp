// The settings page of an installed Studio.

#include "kovra/runtime/studios/settings_view.hpp"

#include <map>
#include <optional>
#include <string>

#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/studios/connection_summaries.hpp"
#include "kovra/runtime/studios/folder_choice.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/set_settings.hpp"
#include "kovra/runtime/studios/settings_store.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;

// Key to path of the folders granted to the install.
Result<std::map<std::string, std::string>> granted_paths(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto folders, store::studio_access::granted_folders(db, install_id));
  std::map<std::string, std::string> out;
  // `emplace` keeps the first path should a key come twice.
  for (auto& [key, path] : folders) out.emplace(std::move(key), std::move(path));
  return out;
}

// Follows the manifest, not the grants: a declared folder without a grant is listed with no path,
// and a grant whose key the manifest no longer declares is not shown.
json::Array folder_entries(const sc::StudioPermissions& permissions,
                           const std::map<std::string, std::string>& granted) {
  json::Array out;
  for (const auto& folder : permissions.folders) {
    const auto path = granted.find(folder.key);
    out.emplace_back(folder_view(folder, path != granted.end() ? std::optional(path->second) : std::nullopt));
  }
  return out;
}

}  // namespace

// Gathers the page from the install, its stored settings, its granted folders and its configured
// connections. The first read that fails ends it with that error, so a partly filled page is not
// returned.
Result<json::Value> settings_view(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto install, get_install(db, install_id));
  if (!install) return not_installed();
  const auto& manifest = install->manifest;
  KOVRA_TRY(auto stored, studios::load_settings(db, install_id));
  KOVRA_TRY(auto granted, granted_paths(db, install_id));
  KOVRA_TRY(auto configured, store::studio_connections::list_configured(db, install_id));
  json::Array settings;
  // The declarations go out beside the values, so the page has both what can be set and what is in
  // force.
  for (const auto& decl : manifest.settings) settings.emplace_back(decl.to_value());
  json::Object view;
  view["folders"] = folder_entries(manifest.permissions, granted);
  view["connections"] = connection_summaries(manifest.connections, configured);
  view["settings"] = std::move(settings);
  // Resolves against the declarations in the same way as the reply of `save_change`, so a page
  // read after a save shows the values in the same form.
  view["values"] = studios::resolve_values(manifest.settings, stored.values);
  view["desktop"] = studios::desktop_to_value(stored.desktop);
  return json::Value(std::move(view));
}

}  // namespace kovra::runtime::studios
