#pragma once
// Reading a tool's result data as an outcome, taking an inline image out of it, and the short
// excerpt of an argument shown while a call runs.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json.hpp"

namespace kovra::tools {

// The outcome a result's data records, or what its status and flags say; `completed` decides the
// rest.
agent_core::Outcome receipt_outcome(const json::Value& data, bool completed);

// Moves `image_base64` and `content_type` out of the data into an image.
std::optional<agent_types::ToolImage> take_image(json::Value& data);

// At most the first 1999 characters, without control and bidirectional formatting characters,
// followed by "\n…" when more follows; nothing when blank.
std::optional<std::string> progress_excerpt(std::string_view text);

}  // namespace kovra::tools
