#pragma once
// One round of compaction's summary request: the instructions, the request messages and their
// budget, and up to two model calls with one retry (a lost connection), fix (a truncated or
// invalid reply) or repair (a summary over its budget).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::agent_core::compaction {

// The summary instruction and the budget sentence asking for summary_budget − 512 tokens.
std::string summary_instructions(std::uint64_t summary_budget);

// The request sources' envelope, then each original as historical source material (the
// historical form of an earlier request in place of the original). None without sources.
std::vector<Message> source_messages(const request_sources::RequestSources* sources);

// What the history before the cut may cost so that the request fits its own budget.
std::uint64_t history_budget(const budget::ContextBudget& request_budget, std::span<const Message> sources);

// A user message holding the compact JSON array of {"sequence", "message"} for the first `count`
// messages of the projection, each as historical source material.
Message evidence_message(const Projection& projection, std::size_t count);

struct SummaryRound {
  std::string instructions;
  budget::ContextBudget request_budget;  // made from the settings, the instructions and no tools
  budget::ContextBudget turn_budget;     // the turn's budget: the accepted summary's cost is its
  std::uint64_t summary_budget = 0;
  std::vector<Message> request;  // the source messages, then the evidence message
  CheckpointBase base;
  std::int64_t through_sequence = 0;
  std::int64_t first_kept_sequence = 0;
  agent_types::settings::Settings settings;
};

struct AcceptedSummary {
  Checkpoint checkpoint;  // without retention
  Message message;
  std::uint64_t cost = 0;
};

inline constexpr std::string_view kSummaryToolCall = "Summary must not contain tool calls";

async::Task<Result<AcceptedSummary>> request_summary(std::shared_ptr<Adapter> adapter, SummaryRound round,
                                                     async::CancellationToken cancellation,
                                                     std::shared_ptr<const async::Clock> clock);

}  // namespace kovra::agent_core::compaction
