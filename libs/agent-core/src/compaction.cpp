// Compaction of a turn's context: relief without the model first, then rounds that each fold the
// oldest history into a checkpoint summary, adopt it or archive a screenshot, until the context
// is small enough or a shortcut says further work would not help.
#include "kovra/agent_core/compaction.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "compaction_events.hpp"
#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/summary_request.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::compaction {
namespace {

using budget::ContextBudget;

constexpr std::string_view kArchivedReason =
    "Older tool screenshot prevented a useful safe cut within the input ceiling";

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The fixed tokens plus every unpinned message: no provider measurement, so values before and
// after a rewrite compare like with like.
std::uint64_t comparable(const ContextBudget& budget, const Projection& p) {
  std::uint64_t total = budget.fixed_tokens;
  for (std::size_t i = 0; i < p.messages.size(); ++i) {
    if (i < p.sequences.size() && budget.is_pinned(p.sequences[i], p.messages[i])) continue;
    total = add(total, budget.message(p.messages[i]));
  }
  return total;
}

// Unpinned messages whose sequence is at least `from` (strictly above when `strict`).
std::uint64_t history_after(const ContextBudget& budget, const Projection& p, std::int64_t from, bool strict) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < p.messages.size() && i < p.sequences.size(); ++i) {
    const std::int64_t s = p.sequences[i];
    if (strict ? s <= from : s < from) continue;
    if (budget.is_pinned(s, p.messages[i])) continue;
    total = add(total, budget.message(p.messages[i]));
  }
  return total;
}

// The messages from `index` on with their sequences.
Projection tail(const Projection& p, std::size_t index) {
  Projection out;
  for (std::size_t i = index; i < p.messages.size(); ++i) {
    out.messages.push_back(p.messages[i]);
    if (i < p.sequences.size()) out.sequences.push_back(p.sequences[i]);
  }
  return out;
}

json::Object skipped(std::string_view reason) {
  json::Object payload;
  payload["reason"] = reason;
  return payload;
}

json::Object skipped_with_stats(std::string_view reason, const ContextBudget& budget, const Projection& p) {
  json::Object payload = skipped(reason);
  payload["stats"] = budget.stats(p).to_value();
  return payload;
}

async::Task<Result<void>> report_archived(const std::shared_ptr<Adapter>& adapter, std::int64_t sequence,
                                          bool newest_preserved) {
  json::Object payload;
  payload["sequence"] = sequence;
  payload["reason"] = kArchivedReason;
  payload["original_preserved"] = true;
  payload["newest_observation_preserved"] = newest_preserved;
  payload["newest_completed_group_preserved"] = true;
  co_return co_await emit(adapter, "context.observation.archived", std::move(payload));
}

// Everything one call of compaction works with.
struct Call {
  std::shared_ptr<Adapter> adapter;
  agent_types::settings::Settings settings;
  ContextBudget budget;
  async::CancellationToken cancellation;
  bool force = false;
  std::shared_ptr<const async::Clock> clock;

  std::uint64_t ceiling() const { return budget.input_budget; }
  std::uint64_t percent(std::uint64_t n) const { return ceiling() * n / 100; }
};

async::Task<Result<Projection>> run(Projection p, const Call& c) {
  auto retention = co_await c.adapter->retention();
  if (!retention) co_return std::move(retention).error();
  apply_retention(p, *retention);

  // Hashing the whole window costs what the conversation holds; once the projection has grown
  // past the checkpoint's, its extent alone says the hash cannot match.
  if (!c.force && c.budget.estimate(p) <= c.ceiling() && *retention && (*retention)->version == 1 &&
      may_be_unchanged(**retention, p)) {
    const auto hash = retention_hash(c.budget, p);
    if (hash && *hash == (*retention)->projection_hash) {
      auto noted = co_await emit(
          c.adapter, "context.compaction.skipped",
          skipped_with_stats("Unchanged checkpoint projection already fits the input ceiling", c.budget, p));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }
  }
  if (!c.force && c.budget.estimate(p) <= c.percent(80)) co_return p;

  p.archive_past_observations();
  if (!c.force) {
    if (c.budget.estimate(p) <= c.percent(80)) co_return p;
    while (c.budget.estimate(p) > c.ceiling()) {
      const auto archived = p.archive_oldest_tool_observation();
      if (!archived) break;
      auto noted = co_await report_archived(c.adapter, *archived, true);
      if (!noted) co_return std::move(noted).error();
      if (c.budget.estimate(p) <= c.ceiling()) {
        auto relieved = co_await emit(
            c.adapter, "context.compaction.skipped",
            skipped_with_stats("Older observation projection relieved input pressure without a summary", c.budget, p));
        if (!relieved) co_return std::move(relieved).error();
        co_return p;
      }
    }
  }

  // Preparation, once per call.
  const std::uint64_t room = sub(c.ceiling(), c.budget.fixed_tokens);
  const std::uint64_t summary_budget = std::min({std::max<std::uint64_t>(c.ceiling() / 10, 1024), room,
                                                 std::uint64_t{4096}});
  if (room < 768) co_return Error::coded("compaction_no_room", kNoRoomForSummary);
  const std::string instructions = summary_instructions(summary_budget);
  auto request_budget = ContextBudget::make(c.settings, instructions, {});
  if (!request_budget) co_return std::move(request_budget).error();
  bool first_round = true;

  for (;;) {
    const std::uint64_t estimate = c.budget.estimate(p);
    if (estimate <= c.percent(60) && !(c.force && first_round)) co_return p;
    if (c.cancellation.is_cancelled()) co_return coordinator::cancelled();
    const budget::BudgetStats stats_before = c.budget.stats(p);
    const std::uint64_t before = stats_before.estimated_input_tokens;
    const bool fits = before <= c.ceiling();
    if (!first_round && fits) {
      auto noted = co_await emit(
          c.adapter, "context.compaction.skipped",
          skipped_with_stats("Checkpoint reduced history and retained context fits the input ceiling", c.budget, p));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }

    const std::uint64_t comparable_before = comparable(c.budget, p);
    const std::vector<Message> sources = source_messages(c.budget.request_sources.get());
    const std::uint64_t history = history_budget(*request_budget, sources);
    auto base = co_await c.adapter->base();
    if (!base) co_return std::move(base).error();

    if (!(c.force && first_round) && base->previous_id && fits) {
      const std::uint64_t recent = history_after(c.budget, p, base->from_sequence, false);
      if (recent <= c.budget.recent_budget) {
        json::Object payload = skipped("Recent history is already within its retention budget");
        payload["retained_history_tokens"] = recent;
        payload["recent_budget"] = c.budget.recent_budget;
        auto noted = co_await emit(c.adapter, "context.compaction.skipped", std::move(payload));
        if (!noted) co_return std::move(noted).error();
        co_return p;
      }
    }

    const auto cut = c.budget.cut(p, history, base->from_sequence - 1);
    if (!cut || cut->count == 0 || cut->count > p.messages.size()) {
      if (!fits) {
        auto archived = co_await archive_one_observation(p, c.adapter);
        if (!archived) co_return std::move(archived).error();
        if (*archived) continue;
        co_return Error::coded("compaction_no_safe_group", kNoSafeGroup);
      }
      auto noted = co_await emit(
          c.adapter, "context.compaction.skipped",
          skipped("Retained recent action/observation groups; context remains within input budget"));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }
    const std::size_t index = cut->count;
    const std::int64_t through = index - 1 < p.sequences.size() ? p.sequences[index - 1] : 0;
    if (through < base->from_sequence) co_return Error::coded("compaction_no_progress", kNoProgress);

    Projection retained = tail(p, index);
    retained.prune_images();
    agent_types::Summary blank;
    blank.goal = "g";
    auto placeholder = summary_message(blank);
    if (!placeholder) co_return std::move(placeholder).error();
    const std::uint64_t placeholder_cost = c.budget.message(*placeholder);
    const std::uint64_t floor = add(comparable(c.budget, retained), placeholder_cost);

    if (!c.force && fits && floor > c.ceiling()) {
      json::Object payload = skipped("Checkpoint would invalidate a currently fitting request");
      payload["estimated_input_before"] = before;
      payload["estimated_retained_floor"] = floor;
      payload["input_budget"] = c.ceiling();
      auto noted = co_await emit(c.adapter, "context.compaction.skipped", std::move(payload));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }
    if (floor >= comparable_before && !fits) {
      auto archived = co_await archive_one_observation(p, c.adapter);
      if (!archived) co_return std::move(archived).error();
      if (*archived) continue;
    }

    const std::uint64_t replacement =
        base->previous_id ? add(sub(floor, placeholder_cost), summary_budget) : floor;
    const std::uint64_t least_gain = std::max<std::uint64_t>(c.ceiling() / 32, 256);
    if (!c.force && sub(comparable_before, replacement) < least_gain && fits) {
      json::Object payload = skipped("Retained context cannot shrink with a new checkpoint");
      payload["estimated_retained_floor"] = floor;
      payload["estimated_replacement_budget"] = replacement;
      payload["estimated_input_before"] = before;
      payload["comparable_input_before"] = comparable_before;
      auto noted = co_await emit(c.adapter, "context.compaction.skipped", std::move(payload));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }

    json::Object started;
    started["through_sequence"] = through;
    started["summary_budget"] = summary_budget;
    started["stats"] = stats_before.to_value();
    auto announced = co_await emit(c.adapter, "context.compaction.started", std::move(started));
    if (!announced) co_return std::move(announced).error();

    SummaryRound round;
    round.instructions = instructions;
    round.request_budget = *request_budget;
    round.turn_budget = c.budget;
    round.summary_budget = summary_budget;
    round.request = sources;
    round.request.push_back(evidence_message(p, index));
    round.base = *base;
    round.through_sequence = through;
    round.first_kept_sequence = index < p.sequences.size() ? p.sequences[index] : through + 1;
    round.settings = c.settings;
    auto accepted = co_await request_summary(c.adapter, std::move(round), c.cancellation, c.clock);
    if (!accepted) co_return std::move(accepted).error();

    Projection candidate;
    candidate.messages.push_back(accepted->message);
    candidate.sequences.push_back(through);
    for (std::size_t i = index; i < p.messages.size(); ++i) {
      candidate.messages.push_back(p.messages[i]);
      if (i < p.sequences.size()) candidate.sequences.push_back(p.sequences[i]);
    }
    candidate.prune_images();
    while (c.budget.estimate(candidate) > c.ceiling()) {
      auto archived = co_await archive_one_observation(candidate, c.adapter);
      if (!archived) co_return std::move(archived).error();
      if (!*archived) break;
    }
    const std::uint64_t comparable_after = comparable(c.budget, candidate);
    const std::uint64_t candidate_estimate = c.budget.estimate(candidate);

    if (!c.force && fits && candidate_estimate > c.ceiling()) {
      json::Object payload = skipped("Candidate checkpoint exceeds input ceiling while current context fits");
      payload["estimated_input_before"] = before;
      payload["estimated_candidate_tokens"] = candidate_estimate;
      payload["input_budget"] = c.ceiling();
      auto noted = co_await emit(c.adapter, "context.compaction.skipped", std::move(payload));
      if (!noted) co_return std::move(noted).error();
      co_return p;
    }
    if (comparable_after >= comparable_before) {
      if (fits) {
        auto noted = co_await emit(c.adapter, "context.compaction.skipped", skipped("History is already compact"));
        if (!noted) co_return std::move(noted).error();
        co_return p;
      }
      auto archived = co_await archive_one_observation(p, c.adapter);
      if (!archived) co_return std::move(archived).error();
      if (*archived) continue;
      co_return Error::coded("compaction_not_smaller", kNotSmaller);
    }

    if (c.cancellation.is_cancelled()) co_return coordinator::cancelled();
    auto hash = retention_hash(c.budget, candidate);
    if (!hash) co_return std::move(hash).error();
    Checkpoint checkpoint = std::move(accepted->checkpoint);
    checkpoint.retention = CheckpointRetention{1, std::move(*hash), archived_observations(candidate),
                                               ProjectionExtent::of(candidate)};
    const std::string checkpoint_id = checkpoint.id;
    json::Value usage = checkpoint.usage;
    auto saved = co_await c.adapter->save(std::move(checkpoint));
    if (!saved) co_return std::move(saved).error();

    json::Object compacted;
    compacted["checkpoint_id"] = checkpoint_id;
    compacted["boundary"] = through;
    compacted["provider_usage"] = std::move(usage);
    compacted["estimated_input_before"] = before;
    compacted["estimated_input_after"] = candidate_estimate;
    compacted["stats_before"] = stats_before.to_value();
    compacted["retained_history_tokens"] = history_after(c.budget, candidate, through, true);
    compacted["recent_budget"] = c.budget.recent_budget;
    compacted["comparison_basis"] = "same_estimator_without_prefix_input_usage";
    compacted["comparable_input_before"] = comparable_before;
    compacted["comparable_input_after"] = comparable_after;
    compacted["stats"] = c.budget.stats(candidate).to_value();
    auto noted = co_await emit(c.adapter, "context.compacted", std::move(compacted));
    if (!noted) co_return std::move(noted).error();
    p = std::move(candidate);
    first_round = false;
  }
}

}  // namespace

async::Task<Result<bool>> archive_one_observation(Projection& projection, std::shared_ptr<Adapter> adapter) {
  bool newest_preserved = true;
  auto archived = projection.archive_oldest_tool_observation();
  if (!archived) {
    archived = projection.archive_superseded_tool_observation();
    newest_preserved = false;
  }
  if (!archived) co_return false;
  auto noted = co_await report_archived(adapter, *archived, newest_preserved);
  if (!noted) co_return std::move(noted).error();
  co_return true;
}

async::Task<Result<Projection>> compact(Projection projection, std::shared_ptr<Adapter> adapter,
                                        agent_types::settings::Settings settings, budget::ContextBudget budget,
                                        async::CancellationToken cancellation, bool force,
                                        std::shared_ptr<const async::Clock> clock) {
  const budget::BudgetStats initial = budget.stats(projection);
  const Call call{adapter, std::move(settings), std::move(budget), cancellation, force, std::move(clock)};
  auto result = co_await run(std::move(projection), call);
  if (result) co_return result;
  json::Object failed;
  failed["message"] = result.error().message;
  failed["cancelled"] = cancellation.is_cancelled();
  failed["initial_stats"] = initial.to_value();
  auto noted = co_await emit(adapter, "context.compaction.failed", std::move(failed));
  if (!noted) co_return std::move(noted).error();
  co_return result;
}

}  // namespace kovra::agent_core::compaction
