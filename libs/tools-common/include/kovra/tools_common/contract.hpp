#pragma once
// The tool contract: one JSON Schema document compiled into the runtime and the capture helper,
// fixing the shapes the model writes for the browser and computer tools, the task grant and an MCP
// connection. Its users take one definition out with the local references inlined.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::tools_common::protocol {

// The history schema's definition of that name when it has one, else the contract's definition
// with every local reference inlined, else null. A defective document stops the process.
json::Value schema_definition(std::string_view name);

// A copy of `value` with every local reference into `root` replaced by what it names.
json::Value inline_refs(const json::Value& value, const json::Value& root);

// Whether the arguments of a desktop observe request satisfy `DesktopObserve`.
bool valid_desktop_observation(const json::Value& arguments);

// The contract document as compiled in.
const json::Value& tool_contract();

}  // namespace kovra::tools_common::protocol
