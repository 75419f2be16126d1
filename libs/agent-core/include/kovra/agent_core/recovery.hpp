#pragma once
// Stable codes for every way a run can stop short, the engine's own failure types, and the
// fingerprint of a model request. The codes are stored with runs and worded by the desktop
// application, so their texts are part of the system's interface.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::recovery {

// ---------------------------------------------------------------------------------------------
// Failure types. Each is a typed failure (failure.hpp) whose message is its display text.

enum class SummaryIssue : std::uint8_t { Truncated, InvalidFormat, TooLarge, Connection, InputOverflow };

std::string_view name(SummaryIssue issue);
// "summary_output_incomplete", "summary_invalid_format", "summary_budget_exceeded",
// "summary_connection_interrupted", "summary_input_overflow".
std::string_view code(SummaryIssue issue);

inline constexpr std::string_view kSummaryFailure = "SummaryFailure";
inline constexpr std::string_view kExhausted = "Exhausted";
inline constexpr std::string_view kReviewParked = "ReviewParked";
inline constexpr std::string_view kRunPanicked = "RunPanicked";

// The compaction summary request failed; displays its detail.
Error summary_failure(SummaryIssue issue, std::string detail);
std::optional<SummaryIssue> summary_issue(const Error& error);

// The two ways the turn coordinator gives up on a run.
struct ExhaustedCase {
  std::string_view code;
  std::string_view detail;
};
inline constexpr ExhaustedCase kResponseEmpty = {"response_empty", "Repeated empty model response; journal preserved"};
inline constexpr ExhaustedCase kResponseOutputIncomplete = {"response_output_incomplete",
                                                            "Repeated incomplete output; partial answer preserved"};
Error exhausted(ExhaustedCase which);

// A call must wait for a person's review and the run parks such reviews.
Error review_parked();
inline constexpr std::string_view kReviewParkedText = "Run parked for review";

// The run's turn work failed unexpectedly (an exception escaped it).
Error run_panicked();
inline constexpr std::string_view kRunPanickedText = "Runtime task failed unexpectedly";

bool is_exhausted(const Error& error);
bool is_review_parked(const Error& error);
bool is_run_panicked(const Error& error);

// The debug form of an engine failure: the type name, then its members by name in braces
// (`Exhausted { code: "response_empty", detail: "..." }`), or the bare name for types without
// members. Any other failure gives its message.
std::string debug(const Error& error);

// ---------------------------------------------------------------------------------------------
// Codes

// The issues a provider's rejection can name, in their JSON order.
enum class ProviderIssue : std::uint8_t {
  credit_exhausted,
  billing_required,
  spending_limit,
  quota_exhausted,
  rate_limited,
  authentication,
  access_denied,
  model_unavailable,
  configuration,
  request_rejected,
  service_unavailable,
  connection,
  outcome_unknown,
  output_incomplete,
  context_overflow,
};
inline constexpr std::size_t kProviderIssueCount = 15;
std::span<const std::string_view> enum_names(ProviderIssue);
std::string_view code(ProviderIssue issue);
// The issue named by a diagnostic's "provider_issue" member (a JSON string), if any.
std::optional<ProviderIssue> provider_issue(const json::Value& diagnostic);

// The code under which a run that stopped with `error` records its status. Never fails.
std::string_view wait_code(const Error& error);

// The code a provider's rejection stands for, from the model failure's diagnostic. Never fails.
std::string_view provider_rejection_code(const json::Value& diagnostic);

// SHA-256 (lowercase hex) of the compact JSON array [settings, system, messages, tools].
Result<std::string> model_fingerprint(const agent_types::settings::Settings& settings, std::string_view system,
                                      const std::vector<agent_types::context::Message>& messages,
                                      const std::vector<agent_types::ToolDefinition>& tools);

}  // namespace kovra::agent_core::recovery
