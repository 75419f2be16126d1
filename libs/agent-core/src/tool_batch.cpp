/*
 * Runs tool invocations in batches of at most kBatchWidth and records a result for each. The loop
 * in run asks the runtime before each batch, has the batch executed and then records its entries
 * in order. Once a batch is to be skipped or a recorded result reports changed inputs, the later
 * invocations get a skipped result instead of being dispatched. SessionBatches is the runtime that
 * dispatches through the engine and writes to the journal.
 */
#include "kovra/agent_core/tool_batch.hpp"

#include <boost/json.hpp>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"

namespace kovra::agent_core::tool_batch {

// Rejected and marked as not executed, so that it can be told from a tool that ran and failed.
ToolResult skipped_result() {
  ToolResult result;
  result.outcome = Outcome::rejected;
  json::Object data;
  data.emplace("reason", boost::json::string_view(kSkippedReason.data(), kSkippedReason.size()));
  data.emplace("executed", false);
  result.data = std::move(data);
  return result;
}

async::Task<Result<void>> run(Runtime& runtime, std::vector<Invocation> invocations) {
  // Once set it stays set for all later batches. The batch that set it through a result has
  // already been executed, so its other results are still recorded as they are.
  bool invalidated = false;
  std::size_t next = 0;
  while (next < invocations.size()) {
    const std::size_t width = std::min(kBatchWidth, invocations.size() - next);
    std::vector<Invocation> batch(invocations.begin() + static_cast<std::ptrdiff_t>(next),
                                  invocations.begin() + static_cast<std::ptrdiff_t>(next + width));
    next += width;

    // Asked even when the batch will be skipped, so a cancelled run still ends here.
    KOVRA_CO_TRY(const bool skip, co_await runtime.before_batch());
    if (skip) invalidated = true;

    std::vector<Result<Entry>> entries;
    if (invalidated) {
      for (const auto& invocation : batch) entries.emplace_back(runtime.skipped(invocation));
    } else {
      auto executed = co_await runtime.execute_batch(batch);
      if (!executed) co_return std::move(executed).error();
      entries = std::move(executed).value();
    }
    // Entries and invocations are matched by index alone, so a different count would record
    // results under the wrong invocation.
    if (entries.size() != batch.size()) {
      co_return Error::coded("tool_batch_cardinality", kCardinalityChanged);
    }

    // The first failure is held back until the whole batch is recorded, so the results of tools
    // that did run are not lost. No further batch starts after it.
    std::optional<Error> first_failure;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!entries[i]) {
        if (!first_failure) first_failure.emplace(std::move(entries[i]).error());
        continue;
      }
      auto recorded = co_await runtime.record_result(std::move(entries[i]).value(), batch[i]);
      if (!recorded) {
        if (!first_failure) first_failure.emplace(std::move(recorded).error());
        continue;
      }
      if (*recorded) invalidated = true;
    }
    if (first_failure) co_return std::move(*first_failure);
  }
  co_return ok();
}

SessionBatches::SessionBatches(engine::Agent agent, engine::DispatchServices services, ports::RunRecord run,
                               agent_types::settings::Settings& settings, agent_types::Grant& grant,
                               async::CancellationToken cancellation, std::uint64_t result_limit)
    : agent_(std::move(agent)),
      services_(std::move(services)),
      run_(std::move(run)),
      settings_(settings),
      grant_(grant),
      cancellation_(std::move(cancellation)),
      result_limit_(result_limit) {}

async::Task<Result<bool>> SessionBatches::before_batch() {
  if (cancellation_.is_cancelled()) co_return failure::run_cancelled();
  co_return false;
}

// Dispatches one invocation after the other. A failure becomes an entry and the next one still
// runs, which keeps one entry for each invocation.
async::Task<Result<std::vector<Result<Entry>>>> SessionBatches::execute_batch(std::vector<Invocation> batch) {
  std::vector<Result<Entry>> entries;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto answer =
        co_await engine::dispatch_invocation(agent_, services_, run_, batch[i], settings_, grant_, cancellation_);
    if (!answer) {
      Error failure = std::move(answer).error();
      if (recovery::is_review_parked(failure)) {
        // The run parks here: the rest of the batch waits for the review too, undispatched.
        entries.emplace_back(std::move(failure));
        // If the second of four parks, the third and fourth get a parked error without being
        // dispatched, and the count stays at four.
        for (std::size_t rest = i + 1; rest < batch.size(); ++rest) entries.emplace_back(recovery::review_parked());
        co_return entries;
      }
      entries.emplace_back(std::move(failure));
      continue;
    }
    engine::Dispatched dispatched = std::move(answer).value();
    entries.emplace_back(Entry{std::move(dispatched.result), std::move(dispatched.held), dispatched.inputs_changed});
  }
  co_return entries;
}

async::Task<Result<bool>> SessionBatches::record_result(Entry entry, Invocation invocation) {
  auto recorded = co_await agent_.journal()->record_tool_result(invocation.id, std::move(entry.result), result_limit_);
  // What the dispatch held is kept until the journal call has returned, and is let go whether or
  // not that call succeeded.
  entry.held.reset();
  if (!recorded) co_return std::move(recorded).error();
  co_return entry.invalidated;
}

Entry SessionBatches::skipped(const Invocation&) { return Entry{skipped_result(), nullptr, false}; }

}  // namespace kovra::agent_core::tool_batch
