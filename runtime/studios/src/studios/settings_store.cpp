// The settings row of each install and the Studio environment.

#include "kovra/runtime/studios/settings_store.hpp"

#include "kovra/base/json_codec.hpp"
#include "kovra/runtime/protocol/studio_params_codecs.hpp"
#include "kovra/runtime/store/metadata_values.hpp"
#include "kovra/runtime/store/studio_settings_rows.hpp"

namespace kovra::runtime::studios {
namespace {

// Converts Studio settings and the environment between their structs and the JSON text kept in the
// database or in a kept-settings text. Reading is lenient: text that does not parse or has the
// wrong shape falls back to empty settings or the default environment, while a database error is
// passed on. The values and the desktop part are read separately, so one unreadable half does not
// cost the other.
json::Object object_or_empty(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

}  // namespace

// Unset fields are left out rather than written as null, so an empty `DesktopSettings` becomes
// `{}`.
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

// An install without a row gets empty settings and no error, so callers need not tell a first use
// from a later one.
Result<StoredStudioSettings> load_settings(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(const auto row, store::studio_settings_rows::row(db, install_id));
  StoredStudioSettings out;
  if (!row) return out;
  out.values = object_or_empty(row->studio);
  // A desktop text that cannot be read leaves `out.desktop` at its default and keeps the values
  // read above.
  if (auto desktop = desktop_from_text(row->desktop)) out.desktop = *desktop;
  return out;
}

// Writes both halves at once, so a caller changing one of them must load the other first, as
// `save_change` does.
Result<void> save_settings(sqlite::Database& db, std::string_view install_id, const StoredStudioSettings& stored) {
  const std::string values = json::to_string(stored.values);
  const std::string desktop = desktop_to_text(stored.desktop);
  return store::studio_settings_rows::save(db, install_id, values, desktop);
}

Result<void> delete_settings(sqlite::Database& db, std::string_view install_id) {
  return store::studio_settings_rows::remove(db, install_id);
}

// Puts both halves in one object under `studio` and `desktop`, the keys `kept_settings_from_text`
// looks for; the two must change together.
std::string kept_settings_text(const StoredStudioSettings& stored) {
  return json::to_string(json::Object{{"studio", stored.values}, {"desktop", desktop_to_value(stored.desktop)}});
}

// Cannot fail: a missing or misshapen part is left at its default, and text that is no JSON object
// gives empty settings.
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
  KOVRA_TRY(const auto stored, store::metadata_value(db, kEnvironmentKey));
  // Nothing stored yet and a stored text that no longer reads both give the default; a failed
  // database read does not.
  if (!stored) return kDefaultEnvironment;
  auto read = json::read_text<StudioEnvironment>(*stored);
  if (!read) return kDefaultEnvironment;
  return *read;
}

Result<void> save_environment(sqlite::Database& db, const StudioEnvironment& environment) {
  const std::string text = json::to_text(environment);
  return store::set_metadata_value(db, kEnvironmentKey, text);
}

}  // namespace kovra::runtime::studios
