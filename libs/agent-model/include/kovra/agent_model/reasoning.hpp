#pragma once
// The reasoning-effort catalog: which of the seven effort levels a provider model accepts and
// which it uses by default, and the check of a run's asked level before a request is sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_model::reasoning {

using agent_types::settings::ReasoningEffort;

struct Capabilities {
  std::vector<ReasoningEffort> supported_efforts;
  std::optional<ReasoningEffort> default_effort;
  std::string source;
  bool operator==(const Capabilities&) const = default;
};

inline constexpr std::string_view kUnknown = "unknown_or_adapter_unsupported";
inline constexpr std::string_view kUnsupportedEffort =
    "Model/adapter chưa hỗ trợ mức suy nghĩ đã chọn. Chọn Mặc định hoặc cập nhật cấu hình model.";

Capabilities capabilities(std::string_view provider, std::string_view model);
// As capabilities(), refined by the provider's own list entry for the model.
Capabilities model_metadata(std::string_view provider, std::string_view model, const json::Value& entry);
// Default request options carrying the asked effort, once the catalog accepts it.
Result<chat::Options> options(const agent_types::settings::Settings& settings);
agent_types::settings::Settings summary_settings(agent_types::settings::Settings settings);

}  // namespace kovra::agent_model::reasoning
