// Routing of a files-tool call.

#include "kovra/tools_files/execute.hpp"

#include "kovra/tools_files/archive.hpp"
#include "kovra/tools_files/arguments.hpp"
#include "kovra/tools_files/edit_write.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/lookup.hpp"
#include "kovra/tools_files/read_list.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files {

Result<json::Value> run_file_tool(const Workspace& call, std::string_view tool, const json::Value& args) {
  KOVRA_TRY(std::string path, call_path(call, args));
  KOVRA_TRY_VOID(check_reachable(call, path));
  if (tool == "read") return read(call, path, args);
  if (tool == "list") return list(call, path, args);
  if (tool == "find" || tool == "search") {
    const json::String* query = arguments::string(args, "query");
    if (query == nullptr) return message_error(text::kMissingQuery);
    const json::Value* cursor = args.get_object().if_contains("cursor");
    return lookup(call, tool, path, std::string_view(*query), cursor != nullptr ? *cursor : json::Value());
  }
  if (tool == "edit" || tool == "write") return edit_write(call, tool, path, args);
  return message_error(text::kUnsupportedTool);
}

Result<json::Value> execute(const Workspace& workspace, std::string_view tool, const json::Value& args) {
  if (tool == "archive_create") return archive::create(workspace, args);
  KOVRA_TRY(ResolvedCall resolved, resolve(workspace, args));
  KOVRA_TRY(json::Value result, run_file_tool(resolved.call, tool, resolved.arguments));
  present_paths(workspace, result, resolved.base_directory);
  return result;
}

}  // namespace kovra::tools_files
