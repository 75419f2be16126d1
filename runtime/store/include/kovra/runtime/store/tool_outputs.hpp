#pragma once
// Whole tool outputs (`tool_outputs`) kept beside the shorter text a model is shown: a result
// longer than the run's inline limit, a returned image, a recall report cut for the model. The
// model reads one back by its id within its conversation.
//
// Every operation runs on the caller's locked connection, inside whatever transaction is open.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Keeps an output under a fresh id.
Result<void> add_tool_output(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                             std::string_view run_id, std::string_view payload);
// Keeps an output whose id its content names; the same output kept again changes nothing.
Result<void> add_tool_output_once(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                                  std::string_view run_id, std::string_view payload);
// The output's payload; none when the conversation has no output with that id.
Result<std::optional<std::string>> tool_output_payload(sqlite::Database& db, std::string_view conversation_id,
                                                       std::string_view id);

}  // namespace kovra::runtime::store
