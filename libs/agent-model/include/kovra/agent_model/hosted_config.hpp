#pragma once
// The checks of a run's hosted-tool settings against a model's capability, and the hosted tools
// they add to a chat request.

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_model/hosted_capability.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::hosted {

inline constexpr std::string_view kNameConflict = "hosted_tool_name_conflict";

Result<void> validate_capability(const agent_types::settings::Settings& settings, const Capability& capability);
Result<void> validate_image_generation(const agent_types::settings::Settings& settings);
Result<void> validate(const agent_types::settings::Settings& settings);

// Appends the hosted tools the settings ask for (image generation first, then web search) in the
// provider's wire form, and the web search members of the extra body.
Result<void> configure(const agent_types::settings::Settings& settings, chat::Request& request, chat::Options& options);

}  // namespace kovra::agent_model::hosted
