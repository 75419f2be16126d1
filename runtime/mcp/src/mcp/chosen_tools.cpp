/*
 * Collects the ids of the tools listed under the chosen connections, in listing order; a listing
 * that is no array gives none, and an entry without a `tools` array is passed over.
 */
#include "kovra/runtime/mcp/chosen_tools.hpp"

#include "kovra/runtime/mcp/entry_filters.hpp"

namespace kovra::runtime::mcp {

std::vector<json::Value> chosen_tool_ids(const json::Value& listing, std::span<const std::string> chosen) {
  std::vector<json::Value> out;
  const auto* entries = listing.if_array();
  if (entries == nullptr) return out;
  for (const auto& entry : *entries) {
    if (!entry_id_in(chosen, entry)) continue;
    const auto* tools = entry.get_object().if_contains("tools");
    if (tools == nullptr || !tools->is_array()) continue;
    for (const auto& tool : tools->get_array()) {
      const auto* object = tool.if_object();
      const auto* id = object != nullptr ? object->if_contains("id") : nullptr;
      // A tool without an id still takes a place, as null; `choose` drops these with its string
      // check.
      out.push_back(id != nullptr ? *id : json::Value());
    }
  }
  return out;
}

}  // namespace kovra::runtime::mcp
