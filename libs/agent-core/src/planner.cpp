// The request planner's steps in their order.
#include "kovra/agent_core/planner.hpp"

#include <utility>

namespace kovra::agent_core::planner {

async::Task<Result<PlannedRequest>> build_request(
    std::optional<agent_types::context::Message> first_evidence,
    std::optional<agent_types::context::Message> second_evidence, std::shared_ptr<ports::ContextStore> journal,
    std::shared_ptr<compaction::Adapter> adapter, std::string conversation_id, std::string run_id,
    agent_types::settings::Settings settings, std::string instructions,
    std::vector<agent_types::ToolDefinition> declared_tools, std::vector<agent_types::ToolDefinition> deferred_tools,
    bool force, bool strict, async::CancellationToken cancellation, ProjectionCacheSlot& cache,
    std::shared_ptr<const async::Clock> clock) {
  (void)first_evidence, (void)second_evidence, (void)journal, (void)adapter, (void)conversation_id, (void)run_id;
  (void)settings, (void)instructions, (void)declared_tools, (void)deferred_tools, (void)force, (void)strict;
  (void)cancellation, (void)cache, (void)clock;
  co_return Error("planner_unavailable", "The request planner is not built yet");
}

}  // namespace kovra::agent_core::planner
