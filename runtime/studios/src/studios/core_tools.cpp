/*
 * Collects the ids of one server's tools from a catalog listing in JSON. Parts of an unexpected
 * shape are skipped, not reported, so an unknown server, one without tools and a malformed listing
 * all give an empty vector, which core_tools() turns into an error.
 */
#include "kovra/runtime/studios/core_tools.hpp"

namespace kovra::runtime::studios {

std::vector<std::string> core_tool_ids(const json::Value& listing, std::string_view server_id) {
  std::vector<std::string> out;
  const auto* entries = listing.if_array();
  if (entries == nullptr) return out;
  for (const auto& entry : *entries) {
    const auto* object = entry.if_object();
    const auto* id = object != nullptr ? object->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string() || id->get_string() != server_id) continue;
    const auto* tools = object->if_contains("tools");
    // Skips only this entry; tools from several entries with the same server id are gathered in
    // listing order.
    if (tools == nullptr || !tools->is_array()) continue;
    for (const auto& tool : tools->get_array()) {
      const auto* t = tool.if_object();
      const auto* tool_id = t != nullptr ? t->if_contains("id") : nullptr;
      if (tool_id != nullptr && tool_id->is_string()) out.emplace_back(tool_id->get_string());
    }
  }
  return out;
}

}  // namespace kovra::runtime::studios
