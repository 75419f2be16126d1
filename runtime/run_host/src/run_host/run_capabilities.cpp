// The run's tool list, assembled in its fixed order.

#include "kovra/runtime/run_host/run_capabilities.hpp"

#include <algorithm>

#include "kovra/runtime/drafts/draft_tools.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/tools/capabilities.hpp"

namespace kovra::runtime::run_host::capabilities {
namespace {

// Builds a run's tool list from the registry's catalogue and then adds, removes and narrows
// entries to suit the switches, grant and model. The order matters: tool_specs first gathers the
// Studio, draft and skill tools, then applies the browser rules, then adds publishing, and adapts
// the finished list to the model's vision last. hosted_specs runs all of that and keeps the
// families the run host serves itself. Nothing is held between calls; what varies comes in through
// the grant and Inputs.
json::Object text_member(std::optional<std::uint64_t> max_length = std::nullopt) {
  json::Object out{{"type", "string"}, {"minLength", 1}};
  if (max_length) out["maxLength"] = *max_length;
  return out;
}

// One branch of a choice: the wanted member must be there and the excluded one must not. With both
// branches under oneOf, a call giving both members, or neither, matches no branch and is refused.
json::Object one_source(std::string_view wanted, std::string_view excluded) {
  return json::Object{{"required", json::Array{json::Value(wanted)}},
                      {"not", json::Object{{"required", json::Array{json::Value(excluded)}}}}};
}

json::Value publish_schema() {
  return json::Object{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties", json::Object{{"path", text_member()},
                                  {"observation_id", text_member()},
                                  {"name", text_member(255)}}},
      {"required", json::Array{"name"}},
      {"oneOf", json::Array{one_source("path", "observation_id"), one_source("observation_id", "path")}},
  };
}

bool batches_confirmed(const std::vector<json::Value>& sessions) {
  // One session reporting 2 is enough. The three number kinds are tested apart because a JSON
  // value keeps the kind it was made with; a missing field, another type or an empty session list
  // counts as unconfirmed.
  return std::any_of(sessions.begin(), sessions.end(), [](const json::Value& reported) {
    const auto* fields = reported.if_object();
    const auto* sequences = fields != nullptr ? fields->if_contains("action_sequences") : nullptr;
    if (sequences == nullptr) return false;
    return (sequences->is_int64() && sequences->get_int64() == 2) ||
           (sequences->is_uint64() && sequences->get_uint64() == 2) ||
           (sequences->is_double() && sequences->get_double() == 2.0);
  });
}

// An extension that has not shown it runs batches gets one action per sequence.
void limit_to_single_actions(tools::ToolSpec& spec) {
  // A missing or non-object level is replaced by an empty object before it is entered, so any
  // schema shape can be narrowed. Other rules already set on "actions" stay, while an earlier
  // maxItems is overwritten.
  if (!spec.schema.is_object()) spec.schema = json::Object{};
  auto& schema = spec.schema.as_object();
  if (!schema["properties"].is_object()) schema["properties"] = json::Object{};
  auto& properties = schema["properties"].as_object();
  if (!properties["actions"].is_object()) properties["actions"] = json::Object{};
  properties["actions"].as_object()["maxItems"] = 1;
  spec.description += kLegacyExtensionNote;
}

bool browser_family(const tools::ToolSpec& spec) {
  return spec.family == tools::ToolFamily::BrowserObserve || spec.family == tools::ToolFamily::BrowserAction;
}

}  // namespace

tools::ToolSpec publish_tool() {
  tools::ToolSpec spec;
  spec.family = tools::ToolFamily::Publish;
  spec.name = std::string(kPublishTool);
  spec.description = std::string(kPublishDescription);
  spec.schema = publish_schema();
  spec.effect = agent_types::Effect::write;
  return spec;
}

void append_skill_tools(const std::vector<agent_types::ToolDefinition>& definitions,
                        std::vector<tools::ToolSpec>& list) {
  // The whole definition travels along in engine_definition. These entries are in the list of
  // tool_specs but not in that of hosted_specs, since hosted_family rejects Skills.
  for (const auto& definition : definitions) {
    tools::ToolSpec spec;
    spec.family = tools::ToolFamily::Skills;
    spec.name = definition.id;
    spec.description = definition.description;
    spec.schema = definition.schema;
    spec.effect = agent_types::Effect::read;
    spec.engine_definition = definition;
    list.push_back(std::move(spec));
  }
}

Result<std::vector<tools::ToolSpec>> tool_specs(const protocol::Permissions& grant, const Inputs& inputs) {
  // Desktop tools need both the person's switch and a found helper.
  const bool desktop = inputs.switches.computer && inputs.helper_found;
  KOVRA_TRY(auto list, tools::registry::tools(catalogue_grant(grant), desktop, inputs.mcp_entries, inputs.surfaces));
  list.insert(list.end(), inputs.studio_tools.begin(), inputs.studio_tools.end());
  if (inputs.studio_draft) {
    auto draft_tools = drafts::draft_tool_specs();
    list.insert(list.end(), draft_tools.begin(), draft_tools.end());
  }
  append_skill_tools(inputs.skill_tools, list);
  if (!inputs.switches.browser) std::erase_if(list, browser_family);
  // Unset sessions leave the schemas alone, whereas a set but empty list limits them.
  if (inputs.extension_sessions && !batches_confirmed(*inputs.extension_sessions)) {
    for (auto& spec : list) {
      if (spec.family == tools::ToolFamily::BrowserAction) limit_to_single_actions(spec);
    }
  }
  // A read-only grant gets no publishing tool, which has a write effect.
  if (grant.mode != protocol::PermissionMode::read_only) list.push_back(publish_tool());
  tools::registry::adapt_capabilities(list, inputs.supports_vision);
  return list;
}

Result<std::vector<tools::ToolSpec>> hosted_specs(const protocol::Permissions& grant, const Inputs& inputs) {
  KOVRA_TRY(auto list, tool_specs(grant, inputs));
  std::erase_if(list, [](const tools::ToolSpec& spec) { return !hosted_family(spec.family); });
  return list;
}

}  // namespace kovra::runtime::run_host::capabilities
