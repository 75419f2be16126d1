#pragma once
// How many tokens one model request may use and what a request built from a context projection
// will cost: the model's byte-pair tokenizer when one is registered for it, four characters per
// token otherwise, and the provider's own measurement of the conversation prefix when it still
// applies. Also chooses how many leading history messages may be folded into a summary (`cut`)
// and renders stored messages as historical source material (`summary_source`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tokenizer {
class Encoding;
}

namespace kovra::agent_core::request_sources {
struct RequestSources;
}

namespace kovra::agent_core::budget {

using agent_types::context::Message;
using agent_types::context::Projection;

inline constexpr std::string_view kContextWindowMissing = "context_window_missing";
inline constexpr std::string_view kContextBudgetExhausted = "context_budget_exhausted";

// Four characters per token: UTF-16 code units counted from the UTF-8 bytes, rounded up.
std::uint64_t chars4(std::string_view text);

// Fixed texts of the estimation methods.
inline constexpr std::string_view kHeuristic = "pi_chars4_heuristic_with_transport_and_image_reserve";
inline constexpr std::string_view kTokenizer = "registered_tokenizer_with_transport_and_image_reserve";
inline constexpr std::string_view kMeasuredTail = "measured_prefix_plus_estimated_tail_and_current_evidence";
inline constexpr std::string_view kMeasuredUpperBound = "measured_prefix_upper_bound_or_current_projection_estimate";

struct BudgetStats {
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t input_budget = 0;
  std::uint64_t fixed_tokens = 0;
  std::uint64_t output_budget = 0;
  std::uint64_t reserve_tokens = 0;
  std::string estimation;
  std::uint64_t estimated_history_tokens = 0;
  std::uint64_t estimated_tool_result_tokens = 0;
  std::uint64_t estimated_image_tokens = 0;
  std::uint64_t projected_images = 0;
  std::uint64_t historical_image_refs = 0;

  json::Object to_value() const;
  bool operator==(const BudgetStats&) const = default;
};

// A measured conversation prefix: its number of messages and the provider's input plus output.
struct Measurement {
  std::uint64_t count = 0;
  std::uint64_t tokens = 0;
  bool operator==(const Measurement&) const = default;
};

struct Cut {
  std::uint64_t count = 0;  // leading messages to summarise
  bool operator==(const Cut&) const = default;
};

struct ContextBudget {
  std::string identity;
  std::shared_ptr<const request_sources::RequestSources> request_sources;  // set by the planner
  std::optional<std::string> evidence_hash;
  // sequence -> compact JSON of the pinned message; shared with the collection it comes from
  std::shared_ptr<const std::map<std::int64_t, std::string>> pinned;
  std::map<std::string, std::uint64_t> loadable;
  std::uint64_t input_budget = 0;
  std::uint64_t fixed_tokens = 0;
  std::uint64_t recent_budget = 0;
  std::uint64_t output_budget = 0;
  std::uint64_t reserve_tokens = 0;
  std::uint64_t evidence_tokens = 0;
  const tokenizer::Encoding* tokenizer = nullptr;  // shared, read-only, lives for the process

  static Result<ContextBudget> make(const agent_types::settings::Settings& settings, std::string_view system,
                                    std::span<const agent_types::ToolDefinition> tools);
  static ContextBudget with_loadable(ContextBudget budget, std::span<const agent_types::ToolDefinition> tools);
  // Always by four characters per token: the tool layer compares tools before any tokenizer.
  static std::uint64_t declared(const agent_types::ToolDefinition& tool);

  // T(): the token count of a text under this budget.
  std::uint64_t tokens(std::string_view text) const;
  std::uint64_t message(const Message& m) const;
  std::optional<Measurement> measured(const Projection& projection) const;
  std::uint64_t estimate(const Projection& projection) const;
  BudgetStats stats(const Projection& projection) const;
  bool is_pinned(std::int64_t sequence, const Message& m) const;
  std::optional<Cut> cut(const Projection& projection, std::uint64_t ceiling, std::int64_t after_sequence) const;

 private:
  bool pinned_at(const Projection& projection, std::size_t i) const;
  std::uint64_t unpinned_total(const Projection& projection) const;
  std::uint64_t estimate_with(const Projection& projection, const std::optional<Measurement>& measurement,
                              std::uint64_t unpinned) const;
};

// The declaration of a tool to the model: {"name", "description", "parameters"}.
json::Object declaration(const agent_types::ToolDefinition& tool);

// A stored message as historical source material: no provider parts or usage, call signatures
// dropped, images replaced by a pointer to the journal, cited sources appended as text.
Message summary_source(const Message& m);

}  // namespace kovra::agent_core::budget
