#pragma once
// Hosted transcripts going back: the provider's own items of an earlier response are replayed
// only to the same model and the same provider account, and a transcript becomes message parts.

#include <optional>
#include <string_view>
#include <vector>

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/hosted.hpp"

namespace kovra::agent_model::hosted {

Result<std::optional<std::vector<chat::ContentPart>>> replay_in_context(const agent_types::context::Message& message,
                                                                        std::string_view model_scope,
                                                                        std::string_view hosted_scope, bool latest);

Result<std::vector<agent_types::context::Part>> canonical_response_parts(
    const agent_types::hosted::HostedTranscript& transcript, bool include_calls);

}  // namespace kovra::agent_model::hosted
