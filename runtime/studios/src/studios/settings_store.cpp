// The settings row of each install and the Studio environment.

#include "kovra/runtime/studios/settings_store.hpp"

#include "kovra/base/json_codec.hpp"
#include "kovra/runtime/protocol/studio_params_codecs.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::studio_settings {
namespace {

json::Object object_or_empty(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

}  // namespace

json::Value desktop_to_value(const DesktopSettings& desktop) {
  json::Object out;
  if (desktop.mode) out["mode"] = protocol::kStudioSurfaceModeNames[static_cast<std::size_t>(*desktop.mode)];
  if (desktop.context) out["context"] = *desktop.context;
  return out;
}

std::string desktop_to_text(const DesktopSettings& desktop) { return json::to_string(desktop_to_value(desktop)); }

Result<DesktopSettings> desktop_from_value(const json::Value& value) {
  return json::read_value<DesktopSettings>(value);
}

Result<DesktopSettings> desktop_from_text(std::string_view text) { return json::read_text<DesktopSettings>(text); }

Result<StoredStudioSettings> load_settings(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT studio,desktop FROM studio_settings WHERE install=?1",
                                            install_id));
  KOVRA_TRY(const bool row, stmt.step());
  StoredStudioSettings out;
  if (!row) return out;
  out.values = object_or_empty(stmt.column_text(0));
  if (auto desktop = desktop_from_text(stmt.column_text(1))) out.desktop = *desktop;
  return out;
}

Result<void> save_settings(sqlite::Database& db, std::string_view install_id, const StoredStudioSettings& stored) {
  const std::string values = json::to_string(stored.values);
  const std::string desktop = desktop_to_text(stored.desktop);
  const std::string now = store::now_rfc3339();
  return store::detail::exec(db,
                             "INSERT INTO studio_settings(install,studio,desktop,updated_at) VALUES(?1,?2,?3,?4) "
                             "ON CONFLICT(install) DO UPDATE SET studio=excluded.studio,desktop=excluded.desktop,"
                             "updated_at=excluded.updated_at",
                             install_id, std::string_view(values), std::string_view(desktop),
                             std::string_view(now));
}

Result<void> delete_settings(sqlite::Database& db, std::string_view install_id) {
  return store::detail::exec(db, "DELETE FROM studio_settings WHERE install=?1", install_id);
}

std::string kept_settings_text(const StoredStudioSettings& stored) {
  return json::to_string(json::Object{{"studio", stored.values}, {"desktop", desktop_to_value(stored.desktop)}});
}

StoredStudioSettings kept_settings_from_text(std::string_view text) {
  StoredStudioSettings out;
  const json::Object file = object_or_empty(text);
  if (const auto* values = file.if_contains("studio"); values != nullptr && values->is_object()) {
    out.values = values->as_object();
  }
  if (const auto* desktop = file.if_contains("desktop"); desktop != nullptr) {
    if (auto read = desktop_from_value(*desktop)) out.desktop = *read;
  }
  return out;
}

Result<StudioEnvironment> load_environment(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT value FROM metadata WHERE key=?1", kEnvironmentKey));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return kDefaultEnvironment;
  auto read = json::read_text<StudioEnvironment>(stmt.column_text(0));
  if (!read) return kDefaultEnvironment;
  return *read;
}

Result<void> save_environment(sqlite::Database& db, const StudioEnvironment& environment) {
  const std::string text = json::to_text(environment);
  return store::detail::exec(
      db, "INSERT INTO metadata(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      kEnvironmentKey, std::string_view(text));
}

}  // namespace kovra::runtime::studio_settings
