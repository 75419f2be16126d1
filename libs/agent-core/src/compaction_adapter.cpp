// The run's side of compaction: the conversation's checkpoints, the evidence a new checkpoint
// carries, the summary's model call and compaction's events, all through the run's ports.

#include "kovra/agent_core/session_compaction.hpp"

#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/model_call.hpp"

namespace kovra::agent_core::engine {

SessionCompaction::SessionCompaction(Agent agent, ports::RunRecord run, Settings settings,
                                     async::CancellationToken cancellation, std::shared_ptr<const async::Clock> clock)
    : agent_(std::move(agent)),
      run_(std::move(run)),
      settings_(std::move(settings)),
      cancellation_(std::move(cancellation)),
      clock_(std::move(clock)) {}

async::Task<Result<std::optional<compaction::CheckpointRetention>>> SessionCompaction::retention() {
  KOVRA_CO_TRY(auto checkpoint, co_await agent_.journal()->checkpoint(run_.session_id));
  if (!checkpoint) co_return std::optional<compaction::CheckpointRetention>();
  co_return std::move(checkpoint->retention);
}

async::Task<Result<compaction::CheckpointBase>> SessionCompaction::base() {
  KOVRA_CO_TRY(auto checkpoint, co_await agent_.journal()->checkpoint(run_.session_id));
  compaction::CheckpointBase base;
  if (checkpoint) {
    base.previous_id = checkpoint->id;
    base.from_sequence = checkpoint->through_sequence + 1;
  }
  KOVRA_CO_TRY(auto unresolved, co_await agent_.journal()->unresolved_invocations(run_.session_id));
  // The same form the run's evidence gives each unresolved call.
  auto value = evidence::state(unresolved, std::nullopt);
  base.evidence = std::move(value.as_object()["pending"]);
  co_return base;
}

async::Task<Result<compaction::SummaryReply>> SessionCompaction::summarize(
    std::string instructions, std::vector<agent_types::context::Message> messages) {
  ports::ModelRequest request;
  request.settings = settings_;
  request.settings.web_search.reset();
  request.settings.image_generation.reset();
  request.system = std::move(instructions);
  request.messages = std::move(messages);
  KOVRA_CO_TRY(auto call, co_await call_model(agent_, run_, cancellation_, std::move(request), true, clock_));
  KOVRA_CO_TRY_VOID(co_await agent_.journal()->summary_stream(call.stream_id));
  compaction::SummaryReply reply;
  reply.message = std::move(call.response.message);
  reply.truncated = call.response.truncated;
  reply.usage = std::move(call.response.usage);
  co_return reply;
}

async::Task<Result<void>> SessionCompaction::save(compaction::Checkpoint checkpoint) {
  co_return co_await agent_.journal()->save_checkpoint(run_.session_id, std::move(checkpoint));
}

async::Task<Result<void>> SessionCompaction::event(std::string kind, json::Object payload) {
  co_return co_await ports::emit(*agent_.journal(), run_.id, std::move(kind), std::move(payload));
}

}  // namespace kovra::agent_core::engine
