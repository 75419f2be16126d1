// The list of installed Studios.

#include "kovra/runtime/studios/install_list.hpp"

#include <optional>
#include <string>

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/studio_drafts.hpp"

namespace kovra::runtime::studios {
namespace {

// The digest the person trusted for the install, or none.
Result<std::optional<std::string>> trusted_digest(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT digest FROM studio_trust WHERE install=?1", install_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Developer mode is on only when its metadata row holds exactly "1".
Result<bool> developer_mode(sqlite::Database& db) {
  return store::detail::ask(db, "SELECT 1 FROM metadata WHERE key='studio_developer_mode' AND value='1'");
}

}  // namespace

Result<json::Value> install_list_item(sqlite::Database& db, const InstalledStudio& install) {
  json::Value view = install.to_json();
  json::Object& item = view.as_object();
  KOVRA_TRY(const auto trusted, trusted_digest(db, install.id));
  KOVRA_TRY(const auto stored, studio_settings::load_settings(db, install.id));
  KOVRA_TRY(const auto draft, studio_drafts::project_of_draft(db, install.studio_id));
  item["settings"] = !install.manifest.settings.empty();
  item["trusted"] = trusted.has_value() && *trusted == install.digest;
  item["folders"] = static_cast<std::uint64_t>(install.manifest.permissions.folders.size());
  item["desktop"] = studio_settings::desktop_to_value(stored.desktop);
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
  KOVRA_TRY(const bool developer, developer_mode(db));
  json::Object out;
  out["items"] = std::move(items);
  out["developer_mode"] = developer;
  return json::Value(std::move(out));
}

}  // namespace kovra::runtime::studios
