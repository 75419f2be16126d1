// Selection of listed records by id.

#include "kovra/runtime/mcp/entry_filters.hpp"

#include <algorithm>

namespace kovra::runtime::mcp {

bool entry_id_in(std::span<const std::string> ids, const json::Value& entry) {
  const auto* fields = entry.if_object();
  const auto* id = fields != nullptr ? fields->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->as_string();
  return std::find(ids.begin(), ids.end(), text) != ids.end();
}

}  // namespace kovra::runtime::mcp
