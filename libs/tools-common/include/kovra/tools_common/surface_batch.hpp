#pragma once
// A model's batch for `browser_action` or `desktop_action` as the engine takes it: the step
// language's reading, with a problem turned into the engine's refusal before dispatch.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_parse.hpp"

namespace kovra::tools_common::surface {

// parse_for on a copy; a problem comes back as the engine's RejectedBeforeDispatch with code
// "invalid_browser_action" or "invalid_desktop_action" and {problem} as evidence.
Result<Batch> parse_batch_for(const json::Value& arguments, bool browser);

}  // namespace kovra::tools_common::surface
