#pragma once
// The planner's only way into compaction: decides whether compaction runs at all, runs it, and
// when the model could not summarize falls back to the latest stored checkpoint's context instead
// of failing the turn. A fallback defers further attempts until the context has grown by a margin,
// so a model that cannot summarize is not asked again on every turn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::planner {

// What the planner hands on about its run: the conversation, the settings, and `strict`, which
// forces compaction and rules out the fallback.
struct RunContext {
  std::string conversation_id;
  agent_types::settings::Settings settings;
  bool strict = false;
};

// `deferral` is the planner's cached compaction deferral, read and written here.
async::Task<Result<agent_types::context::Projection>> compact_or_recover(
    agent_types::context::Projection projection, std::shared_ptr<compaction::Adapter> adapter,
    std::shared_ptr<ports::ContextStore> store, RunContext inputs, budget::ContextBudget budget,
    async::CancellationToken cancellation, std::optional<std::uint64_t>& deferral, bool force,
    std::shared_ptr<const async::Clock> clock);

}  // namespace kovra::agent_core::planner
