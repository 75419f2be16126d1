#pragma once
// The argument schemas and descriptions of the browser tool's two model-facing operations,
// `browser_action` (a batch of the browser's steps) and `browser_observe`.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::tools_common::surface::browser {

// The tools' descriptions are the registry's; these are their parameters.
json::Value action_schema();
json::Value observe_schema();

}  // namespace kovra::tools_common::surface::browser
