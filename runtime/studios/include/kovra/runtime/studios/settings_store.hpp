#pragma once
// What was set for each installed Studio (one `studio_settings` row: its stored values and its
// desktop settings) and the one Studio environment (the language and theme the desktop shows, in
// the `metadata` row `studio_environment`). Every function runs on the state database connection
// inside a store job; none takes a lock of its own.
//
// Unreadable stored texts never fail a read: stored values read as {}, desktop settings as unset,
// the environment as vi and light.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/studio_settings/setting_values.hpp"

namespace kovra::runtime::studios {

// The value checks, so that inside the runtime every settings operation is spelled alike.
using kovra::studio_settings::check_change;
using kovra::studio_settings::check_value;
using kovra::studio_settings::default_value;
using kovra::studio_settings::describe_setting;
using kovra::studio_settings::resolve_values;

using DesktopSettings = protocol::StudioDesktopSettings;
using StudioEnvironment = protocol::StudioEnvironment;

struct StoredStudioSettings {
  json::Object values;
  DesktopSettings desktop;
};

inline constexpr std::string_view kEnvironmentKey = "studio_environment";
inline constexpr StudioEnvironment kDefaultEnvironment{protocol::StudioLocale::vi, protocol::StudioTheme::light};

// `mode` then `context`, each only when set: {} when neither is.
json::Value desktop_to_value(const DesktopSettings& desktop);
std::string desktop_to_text(const DesktopSettings& desktop);
// The strict reading: only `mode` (one of the three, or null) and `context` (a boolean, or null),
// each at most once.
Result<DesktopSettings> desktop_from_value(const json::Value& value);
Result<DesktopSettings> desktop_from_text(std::string_view text);

Result<StoredStudioSettings> load_settings(sqlite::Database& db, std::string_view install_id);
// Writes the row whole, stamped with the current time.
Result<void> save_settings(sqlite::Database& db, std::string_view install_id, const StoredStudioSettings& stored);
// Deleting an absent row succeeds.
Result<void> delete_settings(sqlite::Database& db, std::string_view install_id);

// The kept-data file's form: {"studio":{…},"desktop":{…}}, compact.
std::string kept_settings_text(const StoredStudioSettings& stored);
// Reads the kept-data file back: a `studio` that is no object gives {}, a `desktop` that does not
// read gives unset settings; a text that is no JSON object gives both.
StoredStudioSettings kept_settings_from_text(std::string_view text);

Result<StudioEnvironment> load_environment(sqlite::Database& db);
Result<void> save_environment(sqlite::Database& db, const StudioEnvironment& environment);

}  // namespace kovra::runtime::studios
