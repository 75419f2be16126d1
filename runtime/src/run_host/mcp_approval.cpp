// The approval request of an MCP tool call.

#include "kovra/runtime/run_host/mcp_approval.hpp"

#include <mutex>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::run_host {
namespace {

// Builds what a person is shown when an MCP tool call needs approval, and looks up the catalogue
// entry such a request is built from. catalog_entry fetches the tool under the catalogue lock, and
// mcp_request combines that entry with the call's effect, arguments and grant revision into one
// JSON object. The schema only adds descriptions to the arguments; it does not filter them.
std::string_view effect_word(agent_types::Effect effect) {
  switch (effect) {
    case agent_types::Effect::read: return "read";
    case agent_types::Effect::write: return "write";
    default: return "unknown";
  }
}

// One entry per argument in the arguments' order, described by the schema's property of that key.
json::Array shown_fields(const json::Value& schema, const json::Value& arguments) {
  json::Array out;
  const auto* given = arguments.if_object();
  // Arguments that are not a JSON object have no keys to list, so the result is an empty array.
  if (given == nullptr) return out;
  const json::Object* properties = nullptr;
  if (const auto* root = schema.if_object()) {
    // properties stays null when the schema has no such entry or it is not an object; the fields
    // are then listed without descriptions.
    if (const auto* found = root->if_contains("properties")) properties = found->if_object();
  }
  for (const auto& member : *given) {
    // Arguments past the cap get no field here, but mcp_request still carries them in the whole
    // arguments value.
    if (out.size() == kMaxShownFields) break;
    json::Object field;
    field["key"] = member.key();
    const auto* property = properties != nullptr ? properties->if_contains(member.key()) : nullptr;
    const auto* described = property != nullptr ? property->if_object() : nullptr;
    // All three names are always written, with null for what the schema lacks. With a property
    // "to" of {"type":"string"}, the argument "to" gets type "string" and a null title and
    // description; an argument the schema does not know gets three nulls.
    for (const char* name : {"title", "description", "type"}) {
      const auto* value = described != nullptr ? described->if_contains(name) : nullptr;
      field[name] = value != nullptr ? *value : json::Value(nullptr);
    }
    out.emplace_back(std::move(field));
  }
  return out;
}

}  // namespace

json::Object mcp_request(const tools_mcp::CatalogTool& tool, agent_types::Effect effect, const json::Value& arguments,
                         std::uint64_t grant_revision) {
  json::Object out;
  out["effect"] = effect_word(effect);
  out["driver"] = "mcp";
  out["account"] = tool.identity;
  out["kind"] = "call";
  out["observation_id"] = tool.id;
  out["target"] = tool.name;
  out["target_label"] = tool.name;
  out["source_url"] = tool.origin;
  out["connection_name"] = tool.connection_name;
  out["connection_revision"] = tool.fingerprint;
  out["grant_revision"] = grant_revision;
  out["fields"] = shown_fields(tool.input_schema, arguments);
  out["arguments"] = arguments;
  out["value"] = readable_text(arguments);
  return out;
}

// Empty both when there is no MCP service and when the catalogue offers no tool of that name.
std::optional<tools_mcp::CatalogTool> catalog_entry(services::RuntimeServices& services, std::string_view name) {
  if (!services.mcp) return std::nullopt;
  // Held while the catalogue is read; the entry is returned by value, so the caller needs no lock
  // to use it.
  std::lock_guard guard(services.mcp->catalog_lock);
  auto chosen = services.mcp->catalog.available_tools({std::string(name)});
  if (chosen.empty()) return std::nullopt;
  return std::move(chosen.front());
}

}  // namespace kovra::runtime::run_host
