#pragma once
// What a tool returned, turned into what the invocation journal records and the model later sees:
// the screenshot a built-in tool puts at the top of its result, the images of an MCP result (with
// no image or binary payload left in the recorded JSON), the outcome a receipt says, and the
// history form of a recorded result.

#include <optional>
#include <vector>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_common::result {

using agent_core::Outcome;
using agent_types::ToolImage;

inline constexpr std::size_t kMaxMcpImages = 4;

// Moves `image_base64` out of the result into an image (`content_type` stays). Nothing when there
// is none; "Tool image MIME missing", "Invalid tool image encoding" or the image check's message
// when it cannot be taken, the value then unchanged.
Result<std::optional<ToolImage>> take_image(json::Value& result);

// Lifts at most four valid images of an MCP result under `data.content`, replacing each image
// block by a short record, dropping resource blobs and audio, and replacing copies of the payloads
// inside `data.structuredContent` by placeholders. Never fails.
std::vector<ToolImage> take_mcp_images(json::Value& result);

// The outcome a receipt says; `ended_normally` decides only when nothing in it does.
Outcome receipt_outcome(const json::Value& receipt, bool ended_normally);

// The history form of a recorded result, with its one image (if any) put back inline.
Result<json::Value> history_value(agent_core::ToolResult result);

}  // namespace kovra::tools_common::result
