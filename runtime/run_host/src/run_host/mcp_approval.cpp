// The approval request of an MCP tool call.

#include "kovra/runtime/run_host/mcp_approval.hpp"

#include <algorithm>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/run_host/approval_text.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"

namespace kovra::runtime::run_host {
namespace {

std::string_view effect_word(agent_types::Effect effect) {
  switch (effect) {
    case agent_types::Effect::read: return "read";
    case agent_types::Effect::write: return "write";
    default: return "unknown";
  }
}

constexpr std::size_t kMaxTitle = 80;
constexpr std::size_t kMaxDescription = 160;

// A schema text as the card shows it: trimmed, cut to its first `limit` characters; null when it
// is missing, not a text or blank.
json::Value short_text(const json::Object* property, std::string_view name, std::size_t limit) {
  const auto* value = property != nullptr ? property->if_contains(name) : nullptr;
  if (value == nullptr || !value->is_string()) return json::Value(nullptr);
  const std::string_view trimmed = unicode::trim(std::string_view(value->get_string()));
  if (trimmed.empty()) return json::Value(nullptr);
  return json::Value(trimmed.substr(0, unicode::prefix_bytes(trimmed, limit)));
}

// One entry per argument in the arguments' order, described by the schema's property of that key.
json::Array shown_fields(const json::Value& schema, const json::Value& arguments) {
  json::Array out;
  const auto* given = arguments.if_object();
  if (given == nullptr) return out;
  const json::Object* properties = nullptr;
  if (const auto* root = schema.if_object()) {
    if (const auto* found = root->if_contains("properties")) properties = found->if_object();
  }
  for (const auto& member : *given) {
    if (out.size() == kMaxShownFields) break;
    json::Object field;
    field["key"] = member.key();
    const auto* property = properties != nullptr ? properties->if_contains(member.key()) : nullptr;
    const auto* described = property != nullptr ? property->if_object() : nullptr;
    field["title"] = short_text(described, "title", kMaxTitle);
    field["description"] = short_text(described, "description", kMaxDescription);
    const auto* type = described != nullptr ? described->if_contains("type") : nullptr;
    field["type"] = type != nullptr && type->is_string() ? *type : json::Value(nullptr);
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

agent_core::ports::PolicyDecision mcp_call_decision(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  using agent_core::ports::PolicyDecision;
  const auto denied = PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
  if (spec.mcp && mcp::is_user_only(spec.mcp->server_id, spec.mcp->meta)) return denied;
  if (std::find(grant.mcp_tools.begin(), grant.mcp_tools.end(), spec.name) == grant.mcp_tools.end()) return denied;
  if (spec.effect == agent_types::Effect::read) return PolicyDecision::allowed();
  switch (grant.mode) {
    case protocol::PermissionMode::full_access: return PolicyDecision::allowed();
    case protocol::PermissionMode::read_only: return denied;
    case protocol::PermissionMode::supervised: return PolicyDecision::approval_required();
    case protocol::PermissionMode::scoped:
      return spec.effect == agent_types::Effect::write ? PolicyDecision::allowed()
                                                       : PolicyDecision::approval_required();
  }
  return denied;
}

}  // namespace kovra::runtime::run_host
