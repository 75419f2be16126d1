#pragma once
// The system instructions of a run: the fixed opening, the task grant as the model is to read it,
// the project the run works in and the Studios of its request. Built again whenever a run is
// loaded, so the environment it describes is the one the run meets.

#include <string>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::projects {

// `model_context` is the grant's model context; `project` the run's project record or null;
// `studios` the Studio context of the request (only a non-empty array adds a paragraph).
std::string task_context_block(const json::Value& model_context, const json::Value& project,
                               const json::Value& studios);

// What a run's grant may use on this machine, probed at the call: the shell sandbox, the X display
// and the account's login shell. The answers are fixed from then on, so that describing a grant
// touches nothing outside the caller's memory; the probes themselves may block on the X server.
tools_common::permissions::Host run_environment();

}  // namespace kovra::runtime::projects
