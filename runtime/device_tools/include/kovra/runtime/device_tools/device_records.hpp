#pragma once
// The records of the device paths that are this layer's own: the stored profile's text, the tool
// contract an execute request carries, and the failure a delegated call meets once the control
// session it relied on has ended.

#include <string>
#include <string_view>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"

namespace kovra::runtime::device_tools {

// Compact JSON: `actor`, `host`, `generation`, `grant` (the grant in its stored form).
std::string profile_text(const DeviceToolsProfile& profile);
// The object or its four members as an array; anything after the value but white space fails.
Result<DeviceToolsProfile> read_profile(std::string_view text);

// The `tool` of an execute request: an object (unknown members refused) or its nine members as an
// array, the last two optional; the same for its namespace.
Result<agent_types::ToolDefinition> read_tool_definition(const json::Value& tool);

inline constexpr std::string_view kSessionEnded = "device_session_ended";

// The control session a delegated call relied on was revoked, lost or the machine locked. Built
// fresh on each call; its message is the person's sentence, its params hold the title and detail.
Error session_ended_error();
// "<title>: <detail>", for logs and wherever the failure is shown as text.
std::string session_ended_text();

}  // namespace kovra::runtime::device_tools
