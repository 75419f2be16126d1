#include "kovra/runtime/mcp/chosen_tools.hpp"

#include <algorithm>
#include <string_view>

namespace kovra::runtime::mcp {

namespace {

bool allowed(const json::Value& entry, std::span<const std::string> chosen) {
  const auto* object = entry.if_object();
  const auto* id = object != nullptr ? object->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view name = id->get_string();
  return std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) { return c == name; });
}

}  // namespace

std::vector<json::Value> chosen_tool_ids(const json::Value& listing, std::span<const std::string> chosen) {
  std::vector<json::Value> out;
  const auto* entries = listing.if_array();
  if (entries == nullptr) return out;
  for (const auto& entry : *entries) {
    if (!allowed(entry, chosen)) continue;
    const auto* tools = entry.get_object().if_contains("tools");
    if (tools == nullptr || !tools->is_array()) continue;
    for (const auto& tool : tools->get_array()) {
      const auto* object = tool.if_object();
      const auto* id = object != nullptr ? object->if_contains("id") : nullptr;
      out.push_back(id != nullptr ? *id : json::Value());
    }
  }
  return out;
}

}  // namespace kovra::runtime::mcp
