#include "kovra/agent_types/history_schema.hpp"

#include <cstdio>
#include <cstdlib>

#include <kovra/embedded/kovra_agent_types.hpp>

namespace kovra::agent_types {

namespace detail {

json::Value parse_history_document(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "History contract: %s\n", parsed.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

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
