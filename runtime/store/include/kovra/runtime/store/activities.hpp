#pragma once
// What a run is doing or did, for display: one row per activity, a repeat of the run's latest
// activity folded into that row (only its detail changes).

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_types/activity.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// The activity record {id, run_id, kind, title, detail, activity, created_at}. Runs inside the
// caller's transaction when one is open.
Result<json::Object> record_activity(sqlite::Database& db, std::string_view run_id, std::string_view conversation_id,
                                     std::string_view kind, std::string_view title,
                                     const std::optional<std::string>& detail,
                                     const std::optional<agent_types::activity::Activity>& activity);

}  // namespace kovra::runtime::store
