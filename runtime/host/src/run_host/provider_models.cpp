// Provider model list entries.

#include "kovra/runtime/run_host/provider_models.hpp"

namespace kovra::runtime::run_host {

std::optional<ReasoningEffort> reasoning_effort_from_value(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = value.get_string();
  const auto names = agent_types::settings::kReasoningEffortNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

std::optional<ModelEntry> model_entry(std::string_view first, std::string_view second, const json::Object& entry) {
  const json::Value* id = entry.if_contains("id");
  if (id == nullptr || !id->is_string()) id = entry.if_contains("key");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ModelEntry out;
  out.id = std::string(id->get_string());
  if (first != second) out.id = std::string(first) + ":" + out.id;
  if (const auto* efforts = entry.if_contains("supported_efforts"); efforts != nullptr && efforts->is_array()) {
    for (const auto& e : efforts->get_array()) {
      if (auto effort = reasoning_effort_from_value(e)) out.supported_efforts.push_back(*effort);
    }
  }
  return out;
}

}  // namespace kovra::runtime::run_host
