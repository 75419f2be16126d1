#pragma once
// The system instructions of a run: the fixed opening, the task grant as the model is to read it,
// the project the run works in and the Studios of its request. Built again whenever a run is
// loaded, so the environment it describes is the one the run meets.

#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::journal {

// `model_context` is the grant's model context; `project` the run's project record or null;
// `studios` the Studio context of the request (only a non-empty array adds a paragraph).
std::string task_context_block(const json::Value& model_context, const json::Value& project,
                               const json::Value& studios);

}  // namespace kovra::runtime::journal
