// Descriptions of Studio drafts for the desktop.

#include "kovra/runtime/drafts/draft_entries.hpp"

#include <optional>
#include <string>

#include "draft_files.hpp"
#include "kovra/runtime/drafts/studio_json.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::drafts {
namespace {

// Builds the JSON entries that describe drafts, each made from a project's record, the manifest in
// its folder and the install with the same studio id. `list_drafts` walks the draft rows, leaves
// out those whose project does not load or is archived, and hands the others to `draft_entry`. A
// missing manifest only leaves an entry with less to say, while a failed database query ends the
// listing with its error.
json::Value copied_member(const json::Object& project, std::string_view name) {
  const auto* value = project.if_contains(name);
  return value != nullptr ? *value : json::Value(nullptr);
}

// The manifest in the project's folder, when there is one that the manifest reader takes.
std::optional<studio_contract::StudioManifest> folder_manifest(const json::Object& project) {
  const auto* root = project.if_contains("root");
  if (root == nullptr || !root->is_string()) return std::nullopt;
  const std::filesystem::path path =
      std::filesystem::path(std::string(root->get_string())) / std::string(kManifestFile);
  // The read stops one byte past the limit, so a huge file is not loaded whole and the parser can
  // still see that it is over.
  const auto text = read_file_up_to(path, studio_package::kManifestLimit);
  if (!text) return std::nullopt;
  auto manifest = studio_package::parse_manifest(*text);
  // The parse error is dropped here: to the caller a broken manifest looks the same as a missing
  // one.
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Only a boolean true counts; a missing field, null or the number 1 leaves the project listed.
bool is_archived(const json::Value& project) {
  const auto* archived = json::member(project, "archived");
  return archived != nullptr && archived->is_bool() && archived->get_bool();
}

}  // namespace

Result<json::Value> draft_entry(sqlite::Database& db, const json::Value& project, std::string_view studio_id) {
  // A static empty object, so that `fields` has something lasting to refer to when the project is
  // not an object; id and root then come out null.
  static const json::Object kNoProject;
  const json::Object& fields = project.is_object() ? project.get_object() : kNoProject;
  const auto manifest = folder_manifest(fields);
  KOVRA_TRY(const auto environment, studios::load_environment(db));
  KOVRA_TRY(const auto installed, studios::find_install_by_studio_id(db, studio_id));
  const bool english = environment.locale == protocol::StudioLocale::en;

  // The manifest's name wins over the project's, and with neither the name is an empty string, not
  // null.
  std::string name;
  if (manifest) {
    name = studio_contract::localized_text(*manifest, english);
  } else if (const auto* project_name = fields.if_contains("name");
             project_name != nullptr && project_name->is_string()) {
    name = std::string(project_name->get_string());
  }
  json::Object entry;
  entry["project_id"] = copied_member(fields, "id");
  entry["studio_id"] = studio_id;
  entry["name"] = name;
  entry["root"] = copied_member(fields, "root");
  entry["version"] = manifest ? json::Value(manifest->version) : json::Value(nullptr);
  // False goes together with a null `version`, so a reader can tell a draft without a usable
  // manifest.
  entry["readable"] = manifest.has_value();
  if (installed) {
    entry["installed"] =
        json::Object{{"id", installed->id}, {"version", installed->version}, {"digest", installed->digest}};
  } else {
    entry["installed"] = nullptr;
  }
  return json::Value(std::move(entry));
}

Result<json::Array> list_drafts(store::Store::Locked& store) {
  auto& db = store.connection();
  KOVRA_TRY(const auto rows, store::studio_drafts::list_rows(db));
  json::Array out;
  for (const auto& row : rows) {
    // A project that is gone or does not read hides its draft; the row stays.
    auto project = store::project_by_id(store, row.project_id);
    if (!project || is_archived(*project)) continue;
    // An error here ends the whole listing, unlike a project that fails to load, which only skips
    // its row.
    KOVRA_TRY(auto entry, draft_entry(db, *project, row.studio_id));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kovra::runtime::drafts
