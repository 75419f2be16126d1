#pragma once
// Reads the journal's jobs share: the conversation of a run.

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::journal {

inline constexpr std::string_view kRunNotFound = "Run not found";

// The `conversation_id` of the run; an unknown run is refused.
Result<std::string> run_conversation(sqlite::Database& db, std::string_view run_id);

}  // namespace kovra::runtime::journal
