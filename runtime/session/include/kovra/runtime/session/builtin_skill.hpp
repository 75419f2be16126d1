#pragma once
// The skill compiled into the runtime, brought up to date in the desktop scope each time the state
// database opens: an older built-in skill goes, the current one is installed and enabled.

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::session {

// In one transaction of its own; "skill_unavailable" when the enable step finds no row.
Result<void> set_skill_enabled(sqlite::Database& db);

}  // namespace kovra::runtime::session
