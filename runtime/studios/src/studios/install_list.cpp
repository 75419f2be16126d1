// The list of installed Studios.

#include "kovra/runtime/studios/install_list.hpp"

#include <optional>
#include <string>

#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"

namespace kovra::runtime::studios {
// Builds the JSON list of installed Studios over one database connection. Each item starts as the
// install's own JSON and is extended with its trust, settings and draft state, and the developer
// mode is added once beside the items. A failed read for a single install fails the whole list, so
// callers never get a partial one.
Result<json::Value> install_list_item(sqlite::Database& db, const InstalledStudio& install) {
  json::Value view = install.to_json();
  json::Object& item = view.as_object();
  KOVRA_TRY(const auto trusted, store::studio_access::trusted_digest(db, install.id));
  KOVRA_TRY(const auto stored, studios::load_settings(db, install.id));
  KOVRA_TRY(const auto draft, store::studio_drafts::project_of_draft(db, install.studio_id));
  item["settings"] = !install.manifest.settings.empty();
  // Trust belongs to a digest, not to the install: after an update from digest A to B, a stored
  // trust in A shows as false.
  item["trusted"] = trusted.has_value() && *trusted == install.digest;
  item["folders"] = static_cast<std::uint64_t>(install.manifest.permissions.folders.size());
  item["desktop"] = studios::desktop_to_value(stored.desktop);
  // Without a draft the key is still present, holding null.
  item["draft"] = draft ? json::Value(*draft) : json::Value(nullptr);
  return view;
}

Result<json::Value> install_list(sqlite::Database& db) {
  KOVRA_TRY(const auto installs, list_installs(db));
  json::Array items;
  for (const auto& install : installs) {
    KOVRA_TRY(auto item, install_list_item(db, install));
    items.emplace_back(std::move(item));
  }
  KOVRA_TRY(const bool developer, store::studio_access::developer_mode(db));
  json::Object out;
  out["items"] = std::move(items);
  out["developer_mode"] = developer;
  return json::Value(std::move(out));
}

}  // namespace kovra::runtime::studios
