#pragma once
// The `studio_settings` row of an installed Studio: its stored values and its desktop settings, as
// the texts the settings module reads and writes. Runs on the caller's locked connection.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::studio_settings_rows {

struct Row {
  std::string studio;   // the stored values' JSON text
  std::string desktop;  // the desktop settings' JSON text
};

// The install's row; none without one.
Result<std::optional<Row>> row(sqlite::Database& db, std::string_view install_id);
// Writes the row whole, stamped with the current time.
Result<void> save(sqlite::Database& db, std::string_view install_id, std::string_view studio, std::string_view desktop);
// Deleting an absent row succeeds.
Result<void> remove(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::store::studio_settings_rows
