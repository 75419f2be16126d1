// Provider-safe tool names.

#include "kovra/agent_model/wire_tools.hpp"

#include <algorithm>

namespace kovra::agent_model::wire_tools {

namespace {

std::vector<std::string_view> reserved(std::string_view scope) {
  if (scope.rfind("anthropic:", 0) == 0) return {"web_search"};
  if (scope.rfind("deepseek:", 0) == 0) return {"search"};
  return {};
}

}  // namespace

Names::Names(std::string_view model_scope, const std::vector<agent_types::ToolDefinition>& tools) {
  auto is_tool = [&](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.id == name; });
  };
  auto is_wire = [&](std::string_view name) {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == name; });
  };
  for (const std::string_view name : reserved(model_scope)) {
    if (!is_tool(name)) continue;
    for (std::size_t n = 0;; ++n) {
      std::string candidate = "kovra_client_search_" + std::to_string(n);
      if (!is_tool(candidate) && !is_wire(candidate)) {
        entries_.emplace(std::string(name), std::move(candidate));
        break;
      }
    }
  }
}

std::string Names::wire(std::string_view id) const {
  const auto it = entries_.find(std::string(id));
  return it == entries_.end() ? std::string(id) : it->second;
}

Result<std::string> Names::canonical(std::string_view name) const {
  if (entries_.count(std::string(name)) != 0) return Error::coded(kUnadvertised);
  for (const auto& [id, wire_name] : entries_) {
    if (wire_name == name) return id;
  }
  return std::string(name);
}

}  // namespace kovra::agent_model::wire_tools
