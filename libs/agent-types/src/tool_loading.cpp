#include "kovra/agent_types/tool_loading.hpp"

namespace kovra::agent_types::tool_loading {

namespace {
const json::Value* member(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get_object().if_contains(boost::json::string_view(name.data(), name.size()));
}
}  // namespace

std::vector<std::string> loaded(const json::Value& value) {
  const json::Value* list = member(member(&value, "data"), "loaded");
  if (list == nullptr || !list->is_array()) list = member(&value, "loaded");
  std::vector<std::string> names;
  if (list == nullptr || !list->is_array()) return names;
  for (const auto& element : list->get_array()) {
    const json::Value* name = member(&element, "name");
    if (name != nullptr && name->is_string()) names.emplace_back(name->get_string().data(), name->get_string().size());
  }
  return names;
}

}  // namespace kovra::agent_types::tool_loading
