#pragma once
// A model's batch for `browser_action` or `desktop_action`, normalised and checked against the
// tool before anything reaches a driver: forgiving where models are predictably loose (observe
// aliases, two kind rewrites, stray empty members), strict everywhere else. Only the first problem
// is reported, as one line naming the step.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::tools_common::surface {

inline constexpr std::size_t kMaxBatchSteps = 50;

std::string_view tool_name(bool browser);

// The batch, or an error whose message is the problem text (code "batch_problem"). `arguments`
// is normalised in place on the way.
Result<Batch> parse_for(json::Value& arguments, bool browser);

}  // namespace kovra::tools_common::surface
