#pragma once
// The single entry of the files tool: a tool name and its JSON arguments in, a JSON result out.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kMissingQuery = "Missing query";
inline constexpr std::string_view kUnsupportedTool = "Unsupported file tool";
}  // namespace text

// Blocking: run it on the blocking pool.
Result<json::Value> execute(const Workspace& workspace, std::string_view tool, const json::Value& arguments);

Result<json::Value> run_file_tool(const Workspace& call, std::string_view tool, const json::Value& arguments);

}  // namespace kovra::tools_files
