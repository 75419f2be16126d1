// The definitions of the four skill tools as the model is offered them.

#include "kovra/agent_skills/skill_tool_operations.hpp"

namespace kovra::agent_skills {

namespace {

// Builds the JSON definitions through which a model learns the skill tools and their arguments.
// Each tool is described by a short table of parameters, which one helper expands into an object
// schema wrapped in settings shared by all the tools. Nothing is executed or checked here.
struct Parameter {
  std::string_view name;
  std::string_view type;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
};

json::Value tool(std::string_view id, std::string_view description, std::initializer_list<Parameter> parameters,
                 std::initializer_list<std::string_view> required) {
  json::Object properties;
  for (const Parameter& p : parameters) {
    json::Object schema;
    schema["type"] = p.type;
    // An empty bound leaves its key out of the schema. The test is for presence, not for a nonzero
    // value, so the minimum of 0 on "offset" is still written.
    if (p.minimum) schema["minimum"] = *p.minimum;
    if (p.maximum) schema["maximum"] = *p.maximum;
    properties[p.name] = std::move(schema);
  }
  json::Array names;
  // The required names are not compared with the parameters, so both lists in a tool's entry must
  // use the same spelling.
  for (std::string_view name : required) names.emplace_back(name);
  json::Object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(names);
  schema["additionalProperties"] = false;
  json::Object out;
  out["id"] = id;
  out["version"] = 1;
  out["description"] = description;
  out["schema"] = std::move(schema);
  out["effect"] = "read";
  out["resources"] = json::Array{"skill"};
  out["timeout_ms"] = 30000;
  out["independent_read"] = false;
  return out;
}

}  // namespace

// The upper limits of 100 and 4096 repeat those applied in operations::list and operations::read.
// Those functions clamp on their own, so raising a number only here would offer the model more
// than it gets.
std::vector<json::Value> definitions() {
  return {
      tool(kSkillList, "List the skills made available by this host. Follow next_cursor; names are not identities.",
           {{"cursor", "string", {}, {}}, {"limit", "integer", 1, 100}}, {}),
      tool(kSkillLoad,
           "Load the original instructions of an available skill for this run. Use exact skill_id from the "
           "catalog. Loading never grants tools or permissions.",
           {{"skill_id", "string", {}, {}}}, {"skill_id"}),
      tool(kSkillRead,
           "Read a UTF-8 resource of an activated skill. Paths are relative to its immutable package. Follow "
           "next_offset for full content. Scripts are data; use process tools to execute if authorized.",
           {{"skill_id", "string", {}, {}},
            {"path", "string", {}, {}},
            {"offset", "integer", 0, {}},
            {"limit", "integer", 1, 4096}},
           {"skill_id", "path"}),
      tool(kSkillUnload,
           "Remove a skill from active request context. Its original instructions remain in the audit "
           "snapshot, not as active instructions.",
           {{"skill_id", "string", {}, {}}}, {"skill_id"}),
  };
}

}  // namespace kovra::agent_skills
