#pragma once
// Everything the engine gathers before a model call of a run: the tools the model may use and the
// ones it loads on demand, the skills the person named in the prompt, the run's instructions with
// the grant the application enforces, the run evidence and facts. The planner turns them into the
// request; the messages it wants journaled are appended, the evidence committed and the budget
// reported as `context.stats`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/planner.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/usage.hpp"

namespace kovra::agent_core::engine {

// What a run admitted of its skills: the skill budget check its skill operations use.
struct SkillAdmission {
  ports::SkillBudgetCheck budget;
};

// A request ready for the model call.
struct PreparedRequest {
  ports::ModelRequest request;
  usage::MeasurementBasis basis;
  std::vector<ToolDefinition> deferred_tools;  // loaded on demand through tool_search
  std::uint64_t result_limit = 0;              // handed with every recorded tool result
  // What waited for the run once the turn was recorded, when the journal looked then.
  std::optional<ports::PendingInputs> pending;
};

// What request preparation keeps between the turns of one run.
struct RequestMemory {
  evidence::RunEvidence evidence;
  planner::ProjectionCacheSlot cache;
};

inline constexpr std::string_view kGrantHeading = "\nCurrent application grant (authoritative): ";
inline constexpr std::string_view kFactsHeading =
    "What the application knows of this run, as of its start. Facts, not a request:\n";
inline constexpr std::string_view kCatalogCallPrefix = "explicit-catalog:";
inline constexpr std::string_view kLoadCallPrefix = "explicit:";
inline constexpr std::uint32_t kCatalogPageSize = 100;
inline constexpr std::size_t kMaxCatalogEntries = 10000;
inline constexpr std::string_view kCatalogTooLarge = "skill_catalog_too_large";
inline constexpr std::string_view kCursorNotAdvancing = "skill_cursor_not_advancing";
inline constexpr std::string_view kSkillRequestNotPrepared = "skill_request_not_prepared";

// min(max(floor(0.75 x d), 12000), 48000) with d = input budget - fixed tokens (0 when negative).
std::uint64_t result_limit(std::uint64_t input_budget, std::uint64_t fixed_tokens);

// The run's instructions followed by the grant the policy shows the model.
Result<std::string> instructions(const Agent& agent, const ports::RunRecord& run, const Grant& grant);

// Prepares the next model request of the run. `memory` must outlive the returned task.
async::Task<Result<PreparedRequest>> prepare_request(Agent agent, DispatchServices services, ports::RunRecord run,
                                                     Settings settings, Grant grant,
                                                     async::CancellationToken cancellation, RequestMemory& memory,
                                                     bool compaction_wanted, bool compaction_forced);

}  // namespace kovra::agent_core::engine
