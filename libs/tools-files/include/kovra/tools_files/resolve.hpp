#pragma once
// Resolution of one files-tool call against a workspace: its base directory, a call workspace of
// duplicated handles and the arguments with `path` rewritten; and the presentation of the `path`
// members of its result.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kMissingPath = "Missing path";
inline constexpr std::string_view kAbsoluteOutside = "Absolute path outside granted filesystem root";
}  // namespace text

struct ResolvedCall {
  Workspace call;            // root == working_directory == the base directory
  json::Value arguments;     // a copy with `path` rewritten
  std::string base_directory;
};

Result<ResolvedCall> resolve(const Workspace& workspace, const json::Value& arguments);

// The resolved `path` once more through the path rule: the path every operation opens.
Result<std::string> call_path(const Workspace& call, const json::Value& resolved_arguments);

// Rewrites every `path` member of a successful result into the form the model sees.
void present_paths(const Workspace& workspace, json::Value& result, std::string_view base_directory);

}  // namespace kovra::tools_files
