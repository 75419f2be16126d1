#pragma once
// The attempts of one model turn: a rate-limited attempt is repeated under the same
// Idempotency-Key after a back-off while no output has started, and an attempt whose outcome is
// uncertain is settled through the provider's receipt instead of being sent again.

#include <functional>
#include <memory>

#include "kovra/agent_model/stream_call.hpp"
#include "kovra/base/async/clock.hpp"

namespace kovra::agent_model::model {

// How a successful series got there, for the caller's usage report.
struct AttemptReport {
  std::uint32_t attempt = 0;  // number of the attempt that succeeded (0 for the first)
  std::uint32_t replays = 0;  // managed same-operation replays made
  // From the start of attempt 0 to the start of the last attempt, on the options' clock.
  std::chrono::milliseconds retry_elapsed{0};
};

struct AttemptOptions {
  // The provider is the managed model service on a loopback endpoint.
  bool managed = false;
  std::shared_ptr<const async::Clock> clock;
  // A random 0 to 255 ms added to every pause; the default draws from the system's generator.
  std::function<std::uint32_t()> jitter;
  // Filled in as the series goes, when given.
  std::shared_ptr<AttemptReport> report = nullptr;
};

// The pause before repeating attempt `attempt` (0-based): min(1000 * 2^attempt + jitter, 30000).
std::chrono::milliseconds backoff(std::uint32_t attempt, std::uint32_t jitter);

// The completion a receipt of the Responses form stands for, or none when it cannot stand for
// the call (not final, cut for another reason than the token limit, an unfinished tool call).
// `hosted_scope` and `transport` come from the call's execution snapshot.
Result<std::optional<Completion>> receipt_completion(std::string_view request_id,
                                                     const std::optional<std::string>& expected_response_id,
                                                     const agent_types::settings::Settings& settings,
                                                     const std::vector<agent_types::ToolDefinition>& tools,
                                                     const json::Value& receipt, const std::string& hosted_scope,
                                                     const std::string& transport);

// Up to three attempts of `inputs` under its request id.
async::Task<Result<Completion>> call_with_attempts(CallInputs inputs, agent_core::ports::ModelEventSink sink,
                                                   async::CancellationToken token, AttemptOptions options);

}  // namespace kovra::agent_model::model
