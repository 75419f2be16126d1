#pragma once
// The host contract schema: the one document that declares the requests only the desktop app's
// main process sends (the host methods, in the contract's order, and each one's params record).
// It is compiled into the program beside the desktop protocol schema, and the request check
// judges every host request by it before any reader sees the params.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::host_contract {

// The document as compiled in: pretty JSON text ending in a newline.
std::string_view schema_text();

// The document parsed, once per process. Text that does not parse is a defect of the build: it
// stops the process with "Runtime host schema".
const json::Value& host_schema();

}  // namespace kovra::runtime::host_contract
