// The activity a tool call shows while it runs.

#include "kovra/base/unicode.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {

using agent_types::activity::Activity;

namespace {

// The member as trimmed text, when it is a string that is not blank.
std::optional<std::string_view> trimmed(const json::Value& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const json::Value* v = arguments.get_object().if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view text = unicode::trim(std::string_view(v->get_string()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string file_name(std::string_view path) {
  std::string_view stripped = path;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.remove_suffix(1);
  const std::size_t cut = stripped.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? stripped : stripped.substr(cut + 1);
  if (!last.empty() && last != ".") return std::string(last);
  return std::string(path);
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Activity with_file(std::string_view kind, const json::Value& arguments, std::string_view param = "file") {
  auto path = trimmed(arguments, "path");
  if (!path) return Activity::thinking();
  const std::string name = file_name(*path);
  return Activity::with_params(kind, {{param, name}});
}

Activity with_query(std::string_view kind, const json::Value& arguments) {
  auto query = trimmed(arguments, "query");
  if (!query) return Activity::thinking();
  return Activity::with_params(kind, {{"query", *query}});
}

Activity conversation_search(const json::Value& arguments) {
  if (auto query = trimmed(arguments, "query"))
    return Activity::with_params("search_conversation", {{"query", *query}});
  const json::Value* queries = arguments.is_object() ? arguments.get_object().if_contains("queries") : nullptr;
  if (queries != nullptr && queries->is_array()) {
    for (const auto& q : queries->get_array()) {
      if (q.is_string() && !unicode::is_blank(std::string_view(q.get_string()))) {
        return Activity::with_params("search_conversation", {{"query", std::string_view(q.get_string())}});
      }
    }
  }
  return Activity::with_params("read_conversation", {});
}

}  // namespace

Activity ToolSpec::activity(const json::Value& arguments) const {
  if (name == "read") return with_file("read_file", arguments);
  if (name == "list") return with_file("list_folder", arguments, "folder");
  if (name == "find") return with_query("find_files", arguments);
  if (name == "search") return with_query("search_files", arguments);
  if (name == "edit") return with_file("edit_file", arguments);
  if (name == "write") return with_file("write_file", arguments);
  if (name == "archive_create") return with_file("create_document", arguments);
  if (name == "exec") {
    auto command = trimmed(arguments, "command");
    if (!command) return Activity::thinking();
    const std::string line = first_line(*command);
    return Activity::with_params("run_command", {{"command", line}});
  }
  if (name == "process_status" || name == "process_input" || name == "process_cancel") {
    return Activity::with_params("manage_process", {});
  }
  if (name == "browser_observe") return Activity::with_params("view_page", {});
  if (name == "browser_action") return Activity::with_params("use_browser", {});
  if (name == "desktop_observe") return Activity::with_params("view_screen", {});
  if (name == "desktop_action") return Activity::with_params("use_device", {});
  if (name == "request_user") return Activity::with_params("ask_you", {});
  if (name == "conversation_read") return Activity::with_params("read_conversation", {});
  if (name == "conversation_search") return conversation_search(arguments);
  if (name == "skill_load" || name == "skill_read") {
    auto skill = trimmed(arguments, "skill_id");
    if (!skill) return Activity::thinking();
    const std::string readable = agent_types::activity::readable_name(*skill);
    return Activity::with_params("use_skill", {{"skill", readable}});
  }
  if (name == "skill_list" || name == "skill_unload") return Activity::thinking();
  if (family == ToolFamily::Mcp) return registry::app_activity(mcp.value_or(SelectedMcpTool{}));
  return Activity::use_tool(name);
}

namespace registry {

Activity app_activity(const SelectedMcpTool& tool) {
  std::string label;
  if (auto title = trimmed(tool.annotations, "title")) {
    label = std::string(*title);
  } else {
    label = agent_types::activity::readable_name(tool.tool_name);
  }
  return Activity::with_params("use_app", {{"app", tool.server_name}, {"tool", label}});
}

}  // namespace registry

}  // namespace kovra::tools
