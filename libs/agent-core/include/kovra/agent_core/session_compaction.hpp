#pragma once
// Compaction during a run's turns: checkpoints of the run's conversation are read and saved in the
// run's journal, the summary is one model call of the run, and compaction's events are journaled
// under the run. Nothing is kept between calls.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"

namespace kovra::agent_core::engine {

class SessionCompaction final : public compaction::Adapter {
 public:
  SessionCompaction(Agent agent, ports::RunRecord run, Settings settings, async::CancellationToken cancellation,
                    std::shared_ptr<const async::Clock> clock);

  async::Task<Result<std::optional<compaction::CheckpointRetention>>> retention() override;
  async::Task<Result<compaction::CheckpointBase>> base() override;
  async::Task<Result<compaction::SummaryReply>> summarize(std::string instructions,
                                                          std::vector<agent_types::context::Message> messages) override;
  async::Task<Result<void>> save(compaction::Checkpoint checkpoint) override;
  async::Task<Result<void>> event(std::string kind, json::Object payload) override;

 private:
  Agent agent_;
  ports::RunRecord run_;
  Settings settings_;
  async::CancellationToken cancellation_;
  std::shared_ptr<const async::Clock> clock_;
};

}  // namespace kovra::agent_core::engine
