// Granting the tools of connected MCP servers. The names already granted are kept in a set, so a
// walk over a large catalog stays linear.

#include "kovra/runtime/services/mcp_grant.hpp"

#include <string_view>
#include <unordered_set>

#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::services {
namespace {

void warn_cap() {
  json::Object fields;
  fields["event"] = "mcp_tool_grant_capped";
  fields["limit"] = kMaxGrantedMcpTools;
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace

// Only adds to the grant: names already there stay, in their order, and new ones follow in the
// listing's order. Entries of an unexpected shape are passed over, not reported.
void grant_mcp_tools(protocol::Permissions& permissions, const json::Value& listing) {
  if (!listing.is_array()) return;
  auto& granted = permissions.mcp_tools;
  std::unordered_set<std::string> held(granted.begin(), granted.end());
  for (const auto& entry : listing.as_array()) {
    if (!entry.is_object()) continue;
    const auto& server = entry.as_object();
    const auto* status = server.if_contains("status");
    if (status == nullptr || !status->is_string() || status->as_string() != "connected") continue;
    const auto* tools = server.if_contains("tools");
    if (tools == nullptr || !tools->is_array()) continue;
    for (const auto& tool : tools->as_array()) {
      const auto* id = tool.is_object() ? tool.as_object().if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string()) continue;
      // The limit covers the names granted before as well as the new ones. It is tested ahead of
      // the duplicate check, so once the list is full the next text id, even a known one, logs the
      // warning and ends the walk for all remaining servers.
      if (granted.size() >= kMaxGrantedMcpTools) return warn_cap();
      std::string name(id->as_string());
      // Also catches an id that the listing itself repeats.
      if (!held.insert(name).second) continue;
      granted.push_back(std::move(name));
    }
  }
}

}  // namespace kovra::runtime::services
