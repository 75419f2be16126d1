#pragma once
// Readers of a provider's model list: one entry's model id and the reasoning efforts it supports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::run_host {

using agent_types::settings::ReasoningEffort;

// The effort a JSON text names exactly ("none" .. "max"); anything else names none.
std::optional<ReasoningEffort> reasoning_effort_from_value(const json::Value& value);

struct ModelEntry {
  std::string id;
  std::vector<ReasoningEffort> supported_efforts;
  bool operator==(const ModelEntry&) const = default;
};

// The entry's `id` (or else its `key`), prefixed with "<first>:" when the caller's two names
// differ; none when the entry has neither.
std::optional<ModelEntry> model_entry(std::string_view first, std::string_view second, const json::Object& entry);

}  // namespace kovra::runtime::run_host
