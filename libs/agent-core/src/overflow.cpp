// Overflow recovery: compaction when it can help, and the latest checkpoint's context in place of
// a failed summary.
#include "kovra/agent_core/overflow.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/compaction.hpp"
#include "kovra/agent_core/recovery.hpp"

namespace kovra::agent_core::planner {
namespace {

using agent_types::context::Projection;

// Saturates at the maximum instead of wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The latest checkpoint's summary followed by what the projection holds after its boundary, or
// the projection itself without a checkpoint; the checkpoint's retention applied.
async::Task<Result<Projection>> fallback(const Projection& original, ports::ContextStore& store,
                                         const std::string& conversation_id) {
  std::string id = conversation_id;
  auto summary = co_await store.latest_summary(std::move(id));
  if (!summary) co_return std::move(summary).error();
  Projection out;
  if (*summary) {
    const auto& [boundary, message] = **summary;
    out.messages.push_back(message);
    out.sequences.push_back(boundary);
    // Walks messages and sequences in step, stopping at the shorter. With a boundary of 40,
    // sequences 38, 40 and 41 leave the summary followed by 41 alone.
    for (std::size_t i = 0; i < original.messages.size() && i < original.sequences.size(); ++i) {
      if (original.sequences[i] <= boundary) continue;
      out.messages.push_back(original.messages[i]);
      out.sequences.push_back(original.sequences[i]);
    }
  } else {
    out = original;
  }
  std::string again = conversation_id;
  auto stored = co_await store.checkpoint(std::move(again));
  if (!stored) co_return std::move(stored).error();
  std::optional<compaction::CheckpointRetention> retention;
  if (*stored) retention = std::move((*stored)->retention);
  compaction::apply_retention(out, retention);
  out.archive_past_observations();
  co_return out;
}

}  // namespace

// Returns the compacted projection, or, when only the summary failed, a fallback that fits the
// input budget. `deferral` carries state from one call to the next: the estimate below which
// compaction is not tried again after such a failure. It is held by reference, so it must outlive
// the task.
async::Task<Result<Projection>> compact_or_recover(Projection projection, std::shared_ptr<compaction::Adapter> adapter,
                                                   std::shared_ptr<ports::ContextStore> store, RunContext inputs,
                                                   budget::ContextBudget budget, async::CancellationToken cancellation,
                                                   std::optional<std::uint64_t>& deferral, bool force,
                                                   std::shared_ptr<const async::Clock> clock) {
  const bool forced = force || inputs.strict;
  const std::uint64_t ceiling = budget.input_budget;
  const std::uint64_t estimate = budget.estimate(projection);
  if (!forced) {
    // Even below the deferral, a projection over the ceiling still goes on to compaction.
    if (deferral && estimate < *deferral && estimate <= ceiling) co_return projection;
    // Works out to 80% of the ceiling: 10000 gives 800000, then 200000, then 8000. At or below it
    // the deferral is dropped, so a later rise is judged afresh.
    if (estimate <= ((ceiling * 80) >> 2) / 25) {
      deferral.reset();
      co_return co_await compaction::compact(std::move(projection), adapter, inputs.settings, budget, cancellation,
                                             false, clock);
    }
  }

  // Compaction consumes its argument, and the fallback below needs the projection as it was.
  Projection copy = projection;
  auto compacted =
      co_await compaction::compact(std::move(copy), adapter, inputs.settings, budget, cancellation, forced, clock);
  if (compacted) co_return compacted;
  const auto issue = recovery::summary_issue(compacted.error());
  // Only a recognised summary failure is recovered from; other errors, cancellation and strict
  // runs return the compaction result as it is. `force` alone does not rule out recovery.
  if (cancellation.is_cancelled() || inputs.strict || !issue) co_return compacted;

  auto relieved = co_await fallback(projection, *store, inputs.conversation_id);
  if (!relieved) co_return std::move(relieved).error();
  const std::uint64_t remaining = budget.estimate(*relieved);
  // A fallback that is still too large is no help, so the caller gets the original compaction
  // error.
  if (remaining > ceiling) co_return compacted;
  // Leaves room to grow by a tenth of the ceiling, at least 1024 tokens, before the next try. With
  // a ceiling of 20000, 9000 remaining defers to 11000, while 19500 is capped at 20000.
  deferral = std::min(ceiling, add(remaining, std::max<std::uint64_t>(ceiling / 10, 1024)));

  json::Object payload;
  payload["phase"] = "compaction";
  payload["code"] = recovery::code(*issue);
  payload["status"] = "deferred";
  payload["estimated_input_tokens"] = remaining;
  payload["input_budget"] = ceiling;
  payload["checkpoint_preserved"] = true;
  std::string kind = "run.recovery";
  // The recovery has to be recorded: if the event fails, its error is returned in place of the
  // relieved projection.
  auto noted = co_await adapter->event(std::move(kind), std::move(payload));
  if (!noted) co_return std::move(noted).error();
  co_return relieved;
}

}  // namespace kovra::agent_core::planner
