#pragma once
// The settings page of one installed Studio (`studio.settings.get`): the folders it asks for with
// the ones granted, its connections, its setting declarations, the effective values and the
// desktop settings, all read in one job so they come from one state.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::studios {

// `studio_not_installed` for an id with no install.
Result<json::Value> settings_view(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::studios
