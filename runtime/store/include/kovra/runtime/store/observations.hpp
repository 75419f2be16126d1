#pragma once
// Observations a browser or desktop tool published, screenshot included, kept once per
// observation id so a resource can later be made of the screenshot.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kObservationIdMissing = "Observation ID missing.";
inline constexpr std::string_view kObservationImageMissing = "Observation image missing.";
inline constexpr std::string_view kObservationSourceMissing = "Observation source missing.";
inline constexpr std::string_view kObservationConflict = "Observation identity conflicts with stored evidence.";

// Stores the observation under its `observation_id`; a repeat is accepted only with the same
// conversation, run, source and screenshot, and never changes the stored row.
Result<void> record_observation(sqlite::Database& db, std::string_view run_id, std::string_view conversation_id,
                                const json::Value& observation);

}  // namespace kovra::runtime::store
