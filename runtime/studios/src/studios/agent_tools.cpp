// The definitions of the agent's Studio tools for one run.

#include "kovra/runtime/studios/agent_tools.hpp"

#include <algorithm>

#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;
namespace rs = runtime::studios;

// Builds the tool definitions through which an agent reads the data and changes the settings of
// the Studios whose tools it is already offered. Install ids are taken from the offered tools,
// each install is loaded from the database, and its manifest supplies the stores and settings
// named in the descriptions and enums. A group with nothing to list is left out, so
// agent_tool_specs returns between zero and three specs.
constexpr std::string_view kSchemaDescription =
    "Show the tables, columns and row counts of a Kovra Studio's own SQLite data. Read-only. Stores: ";
constexpr std::string_view kQueryDescriptionHead =
    "Run one read-only SQL SELECT on a Kovra Studio's own SQLite data and get the rows (at most ";
constexpr std::string_view kQueryDescriptionTail =
    " rows, 3 seconds). To change data, use the Studio's actions instead. Stores: ";
constexpr std::string_view kSettingsDescription =
    "Change settings the person keeps for a Kovra Studio. Only declared settings and values are accepted; null "
    "restores the default. Settings: ";

// The separator depends on the text gathered so far, not on the position, so leading empty parts
// get none: "", "a", "b" with ", " gives "a, b".
std::string joined_with(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

json::Array text_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// The Studio's name in the language of the person's Studio environment.
Result<std::string> name_for_person(sqlite::Database& db, const sc::StudioManifest& manifest) {
  KOVRA_TRY(auto environment, rs::load_environment(db));
  return sc::localized_text(manifest, environment.locale == protocol::StudioLocale::en);
}

}  // namespace

bool is_agent_tool(std::string_view name) {
  return name == kDataSchemaTool || name == kDataQueryTool || name == kSettingsTool;
}

std::vector<std::string> studio_ids_of_tools(const std::vector<tools::registry::McpTool>& offered) {
  std::vector<std::string> ids;
  for (const auto& tool : offered) {
    // A tool whose server id names no Studio install is skipped, so other MCP tools add nothing.
    if (auto install = mcp::studio_install_of(tool.selected.server_id)) ids.emplace_back(*install);
  }
  // Several tools of one install yield the same id. std::unique drops only neighbouring
  // duplicates, so the sort must come first; it also keeps the enums and descriptions the same
  // when the offered tools arrive in another order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

tools::ToolSpec tool_spec(std::string name, std::string description, json::Object properties,
                          std::vector<std::string> required) {
  tools::ToolSpec spec;
  spec.family = tools::ToolFamily::Studio;
  spec.name = std::move(name);
  spec.description = std::move(description);
  spec.schema = json::Object{{"type", "object"},
                             {"additionalProperties", false},
                             {"properties", std::move(properties)},
                             {"required", text_array(required)}};
  // The effect is fixed to read here, which suits the two data tools. The settings tool fills in
  // its own spec with the write effect instead of using this helper.
  spec.effect = agent_types::Effect::read;
  return spec;
}

// Returns either both data tools or none: they share one list of stores, and a single SQLite store
// in any of the installs is enough to define them. A database error ends the whole build.
Result<std::vector<tools::ToolSpec>> data_tools(sqlite::Database& db,
                                                const std::vector<tools::registry::McpTool>& offered) {
  std::vector<std::string> references;
  std::vector<std::string> lines;
  for (const auto& id : studio_ids_of_tools(offered)) {
    KOVRA_TRY(auto install, get_install(db, id));
    // An id without an install row is passed over, so the remaining Studios still get their tools.
    if (!install) continue;
    for (const auto& store : install->manifest.stores) {
      if (store.kind != sc::StudioStoreKind::sqlite) continue;
      // The same reference goes into the enum and the description, which lets the model match a
      // value to its meaning. Install "notes" with store "main" gives the enum value "notes:main"
      // and a description entry that starts with "notes:main = store".
      references.push_back(id + ":" + store.key);
      KOVRA_TRY(auto name, name_for_person(db, install->manifest));
      lines.push_back(id + ":" + store.key + " = store \"" + store.key + "\" of the Studio \"" + name + "\"");
    }
  }
  if (references.empty()) return std::vector<tools::ToolSpec>{};
  const std::string list = joined_with(lines, "; ");
  const json::Object store{
      {"type", "string"}, {"enum", text_array(references)}, {"description", "Which store to read."}};
  std::vector<tools::ToolSpec> out;
  out.push_back(tool_spec(std::string(kDataSchemaTool), std::string(kSchemaDescription) + list + ".",
                          json::Object{{"store", store}}, {"store"}));
  json::Object query_properties{
      {"store", store},
      {"sql", json::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}}},
      {"limit", json::Object{{"type", "integer"}, {"minimum", 1}, {"maximum", kDataRowCap}}}};
  // Only store and sql are required; limit may be left out, and when given must lie between 1 and
  // kDataRowCap.
  out.push_back(tool_spec(std::string(kDataQueryTool),
                          std::string(kQueryDescriptionHead) + std::to_string(kDataRowCap) +
                              std::string(kQueryDescriptionTail) + list + ".",
                          std::move(query_properties), {"store", "sql"}));
  return out;
}

Result<std::optional<tools::ToolSpec>> settings_tool_definition(sqlite::Database& db,
                                                                const std::vector<tools::registry::McpTool>& offered) {
  std::vector<std::string> ids;
  std::vector<std::string> entries;
  for (const auto& id : studio_ids_of_tools(offered)) {
    KOVRA_TRY(auto install, get_install(db, id));
    // Installs that declare no settings stay out of the enum too, so ids and entries always cover
    // the same Studios.
    if (!install || install->manifest.settings.empty()) continue;
    std::vector<std::string> described;
    for (const auto& decl : install->manifest.settings) described.push_back(rs::describe_setting(decl.key(), decl));
    KOVRA_TRY(auto name, name_for_person(db, install->manifest));
    entries.push_back(id + " = Studio \"" + name + "\": " + joined_with(described, ", "));
    ids.push_back(id);
  }
  if (entries.empty()) return std::optional<tools::ToolSpec>();
  tools::ToolSpec spec;
  spec.family = tools::ToolFamily::Studio;
  spec.name = std::string(kSettingsTool);
  spec.description = std::string(kSettingsDescription) + joined_with(entries, "; ") + ".";
  // The schema leaves the keys inside "values" open, because one tool serves several Studios with
  // different settings; the accepted keys are described only in the text. An empty "values" object
  // is ruled out by minProperties.
  spec.schema = json::Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::Array{"studio", "values"}},
      {"properties",
       json::Object{
           {"studio", json::Object{{"type", "string"}, {"enum", text_array(ids)}, {"description", "Which Studio."}}},
           {"values",
            json::Object{
                {"type", "object"}, {"minProperties", 1}, {"description", "Setting keys and their new values."}}}}}};
  spec.effect = agent_types::Effect::write;
  return std::optional<tools::ToolSpec>(std::move(spec));
}

// Data tools come first, then the settings tool if there is one. A failure in either step fails
// the whole list.
Result<std::vector<tools::ToolSpec>> agent_tool_specs(sqlite::Database& db,
                                                      const std::vector<tools::registry::McpTool>& offered) {
  KOVRA_TRY(auto out, data_tools(db, offered));
  KOVRA_TRY(auto settings, settings_tool_definition(db, offered));
  if (settings) out.push_back(std::move(*settings));
  return out;
}

}  // namespace kovra::runtime::studios
