#pragma once
// The argument schemas and descriptions of the browser tool's two model-facing operations,
// `browser_action` (a batch of the browser's steps) and `browser_observe`.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::tools_common::surface::browser {

json::Value action_schema();
json::Value observe_schema();

extern const std::string_view kObserveDescription;
extern const std::string_view kActionDescription;

}  // namespace kovra::tools_common::surface::browser
