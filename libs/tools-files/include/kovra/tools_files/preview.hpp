#pragma once
// What a changing files-tool call would do, computed without writing: the preflight of the call
// and the description shown with an approval request.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

Result<json::Value> preview(const Workspace& workspace, std::string_view tool, const json::Value& arguments);

}  // namespace kovra::tools_files
