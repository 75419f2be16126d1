#pragma once
// The argument schemas of `desktop_observe` and `desktop_action` as the model reads them. The
// driver, the batch parser and these texts must agree.

#include "kovra/base/json.hpp"

namespace kovra::tools_computer::desktop {

json::Value observe_schema();
json::Value action_schema();

}  // namespace kovra::tools_computer::desktop
