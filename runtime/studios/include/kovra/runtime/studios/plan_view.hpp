#pragma once
// The view of an install plan the desktop app shows before the person confirms it: what they
// decide on (the Studio's names and version, the package digest, the kind of core, the folders it
// asks for with their purposes and access, the outside services it would reach) and the install
// of the same Studio it would replace. Built afresh each time, so `installed` is the registry now.

#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

// plan, studio {id, name, description, version}, digest, core, permissions {folders, connections},
// installed (null, or {id, version, source}).
json::Value plan_view(std::string_view plan_id, const studio_contract::StudioManifest& manifest,
                      std::string_view digest, const std::optional<InstalledStudio>& installed);

// The same, with the install looked up by the manifest's id; run inside a store job.
Result<json::Value> plan_view(sqlite::Database& db, std::string_view plan_id,
                              const studio_contract::StudioManifest& manifest, std::string_view digest);

}  // namespace kovra::runtime::studios
