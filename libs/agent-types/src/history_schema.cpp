#include "kovra/agent_types/history_schema.hpp"


#include <kovra/embedded/kovra_agent_types.hpp>

namespace kovra::agent_types {

namespace detail {

json::Value parse_history_document(std::string_view text) { return json::parse_embedded(text, "History contract"); }

}  // namespace detail

std::optional<json::Value> history_schema(std::string_view name) {
  static const json::Value document =
      detail::parse_history_document(embedded::kovra_agent_types::history_schemas_json);
  const auto* root = document.if_object();
  if (root == nullptr) return std::nullopt;
  const auto* defs = root->if_contains("$defs");
  if (defs == nullptr || !defs->is_object()) return std::nullopt;
  const auto* definition = defs->get_object().if_contains(name);
  if (definition == nullptr) return std::nullopt;
  return *definition;
}

}  // namespace kovra::agent_types
