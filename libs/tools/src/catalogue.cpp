// The built-in tool catalogue.

#include "kovra/tools/catalogue.hpp"

#include <set>

#include "kovra/base/result.hpp"
#include "kovra/embedded/kovra_tools.hpp"
#include "kovra/tools/argument_schemas.hpp"
#include "kovra/tools_common/surface_browser.hpp"
#include "kovra/tools_common/surface_batch.hpp"

namespace kovra::tools::registry {

using agent_types::Effect;

namespace {

const json::Object& descriptions() {
  static const json::Value parsed =
      json::parse_embedded(embedded::kovra_tools::tool_descriptions_json, "tool_descriptions.json");
  return parsed.as_object();
}

ToolSpec built_in(std::string name, Effect effect, ToolFamily family) {
  auto args = schemas::for_tool(name);
  std::string text(description(name));
  return ToolSpec::make(std::move(name), std::move(text), std::move(args->properties), std::move(args->required),
                        effect, family);
}

ToolSpec surface(std::string name, Effect effect, ToolFamily family, const json::Value& schema) {
  ToolSpec spec;
  spec.family = family;
  spec.description = std::string(description(name));
  spec.name = std::move(name);
  spec.schema = schema;
  spec.effect = effect;
  return spec;
}

ToolSpec conversation(const agent_types::ToolDefinition& definition) {
  ToolSpec spec;
  spec.family = ToolFamily::Conversation;
  spec.name = definition.id;
  spec.description = definition.description;
  spec.schema = definition.schema;
  spec.effect = Effect::read;
  spec.engine_definition = definition;
  return spec;
}

ToolSpec app(const McpTool& tool) {
  ToolSpec spec;
  spec.family = ToolFamily::Mcp;
  spec.mcp = tool.selected;
  spec.name = tool.name;
  spec.description = tool.selected.server_name + " · " + tool.selected.tool_name + ": " + tool.description;
  spec.schema = tool.input_schema;
  spec.effect = tool.effect;
  return spec;
}

}  // namespace

Surfaces step_language_surfaces() {
  Surfaces out;
  out.browser_observe_schema = tools_common::surface::browser::observe_schema();
  out.browser_action_schema = tools_common::surface::browser::action_schema();
  out.batch_check = [](const json::Value& arguments, bool browser) -> std::optional<Error> {
    auto batch = tools_common::surface::parse_batch_for(arguments, browser);
    if (batch) return std::nullopt;
    return std::move(batch).error();
  };
  return out;
}

std::string_view description(std::string_view tool) {
  const json::Value* text = descriptions().if_contains(tool);
  return text != nullptr && text->is_string() ? std::string_view(text->get_string()) : std::string_view();
}

Result<std::vector<ToolSpec>> tools(const Grant& grant, bool computer_available, const std::vector<McpTool>& mcp_tools,
                                    const Surfaces& surfaces) {
  const bool changes = grant.mode != Mode::read_only;
  std::vector<ToolSpec> out;
  out.push_back(surface("browser_observe", Effect::read, ToolFamily::BrowserObserve, surfaces.browser_observe_schema));
  out.push_back(conversation(surfaces.conversation_search));
  out.push_back(conversation(surfaces.conversation_read));
  out.push_back(surface("browser_action", Effect::unknown, ToolFamily::BrowserAction, surfaces.browser_action_schema));
  out.back().batch_check = surfaces.batch_check;
  if (computer_available && grant.desktop) {
    out.push_back(
        surface("desktop_observe", Effect::read, ToolFamily::DesktopObserve, surfaces.desktop_observe_schema));
    out.push_back(surface("desktop_action", Effect::write, ToolFamily::DesktopAction, surfaces.desktop_action_schema));
    out.back().batch_check = surfaces.batch_check;
  }
  if (grant.workspace || grant.attachments) {
    for (const char* name : {"read", "list", "find", "search"})
      out.push_back(built_in(name, Effect::read, ToolFamily::Files));
    // Attachments alone are read-only.
    if (grant.workspace && changes) {
      for (const char* name : {"edit", "write", "archive_create"}) {
        out.push_back(built_in(name, Effect::write, ToolFamily::Files));
      }
    }
  }
  if (changes && grant.shell_available) {
    out.push_back(built_in("exec", Effect::write, ToolFamily::Process));
    out.push_back(built_in("process_status", Effect::read, ToolFamily::Process));
    out.push_back(built_in("process_input", Effect::write, ToolFamily::Process));
    out.push_back(built_in("process_cancel", Effect::write, ToolFamily::Process));
  }
  std::size_t apps = 0;
  for (const McpTool& tool : mcp_tools) {
    if (!changes && tool.effect != Effect::read) continue;
    out.push_back(app(tool));
    ++apps;
  }
  out.push_back(built_in("request_user", Effect::read, ToolFamily::Interaction));
  std::set<std::string> names;
  for (const ToolSpec& spec : out) {
    if (!names.insert(spec.name).second) return Error::coded("tool_registry", kDuplicateName);
  }
  if (apps > kMaxMcpTools) return Error::coded("tool_registry", kTooManyApps);
  return out;
}

}  // namespace kovra::tools::registry
