#pragma once
// The agent's own tools for the Studios a run is given: reading a Studio's SQLite data
// (`studio_data_schema`, `studio_data_query`) and changing the settings the person keeps for it
// (`studio_settings_update`). A run is given a Studio by being granted tools of its core's MCP
// server ("studio-" and the install id); the definitions list only those Studios, so a store or a
// Studio the run was not given never appears in a tool's schema. Built from one state database
// hold, so the names, stores and settings listed form one consistent view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kDataSchemaTool = "studio_data_schema";
inline constexpr std::string_view kDataQueryTool = "studio_data_query";
inline constexpr std::string_view kSettingsTool = "studio_settings_update";
inline constexpr std::uint64_t kDataRowCap = 200;

// Whether `name` is one of the three tools above.
bool is_agent_tool(std::string_view name);

// The install ids of the run's Studio servers: each server id beginning "studio-" without that
// prefix, ascending by bytes, each once.
std::vector<std::string> studio_ids_of_tools(const std::vector<tools::registry::McpTool>& offered);

// A tool of the Studio family with the schema {type, additionalProperties: false, properties,
// required}; it changes nothing.
tools::ToolSpec tool_spec(std::string name, std::string description, json::Object properties,
                          std::vector<std::string> required);

// Both data tools when any Studio of the run declares a SQLite store, else none. A Studio no longer
// installed is left out; a failed read fails the whole list.
Result<std::vector<tools::ToolSpec>> data_tools(sqlite::Database& db,
                                                const std::vector<tools::registry::McpTool>& offered);

// The settings tool over the run's Studios that declare settings, or none when there is no such
// Studio.
Result<std::optional<tools::ToolSpec>> settings_tool_definition(sqlite::Database& db,
                                                                const std::vector<tools::registry::McpTool>& offered);

// The data tools, then the settings tool: the Studio part of a run's tool list.
Result<std::vector<tools::ToolSpec>> agent_tool_specs(sqlite::Database& db,
                                                      const std::vector<tools::registry::McpTool>& offered);

}  // namespace kovra::runtime::studios
