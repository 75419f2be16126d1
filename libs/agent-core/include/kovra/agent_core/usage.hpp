#pragma once
// When a provider's measured token count may stand for a later request: the request identity (a
// digest of everything in a request that does not come from history), the prefix hash (a digest of
// the history messages sent), and the binding of a response's usage to the assistant message that
// answered, as its context usage.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::usage {

using PinnedMessage = std::pair<std::int64_t, agent_types::context::Message>;

// Lowercase hexadecimal SHA-256 of [1, settings without `minimum_context_window`, system, tool
// definitions, pinned [sequence, message] pairs], written as compact JSON.
Result<std::string> identity(const agent_types::settings::Settings& settings, std::string_view system,
                             std::span<const agent_types::ToolDefinition> tools,
                             std::span<const PinnedMessage> pinned);
// The same with the pinned pairs given as the compact text of their array, as a collection of
// original requests keeps them.
Result<std::string> identity_of_pairs(const agent_types::settings::Settings& settings, std::string_view system,
                                      std::span<const agent_types::ToolDefinition> tools,
                                      std::string_view pinned_pairs);

// SHA-256 over each message (usage cleared, inline images and attachments as references) written
// as compact JSON and preceded by its length as 8 little-endian bytes.
Result<std::string> prefix_hash(std::span<const agent_types::context::Message> messages);

// What a planned request was measured against: recorded by the planner, bound after the call.
struct MeasurementBasis {
  std::string identity;
  std::vector<agent_types::context::Message> messages;
  std::optional<std::string> evidence_hash;

  // Sets the assistant message's usage from the provider's `context_tokens` counts, or clears it
  // when the answer was truncated or the counts are missing or not positive integers.
  Result<void> bind(agent_types::context::Message& message, const json::Value& usage, bool truncated) const;
};

}  // namespace kovra::agent_core::usage
