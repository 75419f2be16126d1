#pragma once
// The settings a model call actually runs with: the run's settings with the account dropped for
// own-account providers, web search switched off or defaulted by the person's capability setting,
// options the model cannot honour removed, and the managed model resolved to its upstream.

#include <optional>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::model_port {

struct EffectiveInputs {
  bool title_mode = false;
  bool web_search_allowed = false;  // the person's capability setting
  const std::optional<services::ManagedSession>* managed = nullptr;
};

// `auto_web_search` is the port's own switch; a model without hosted web search clears it.
Result<agent_types::settings::Settings> effective_settings(agent_types::settings::Settings settings,
                                                           const EffectiveInputs& inputs, bool& auto_web_search);

// Web search with no domain filters and no use limit.
agent_types::hosted::WebSearchOptions default_web_search();

}  // namespace kovra::runtime::model_port
