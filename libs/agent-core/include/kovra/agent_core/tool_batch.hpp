#pragma once
// The batch runner: carries out an answer's tool calls in order, in batches of one, records every
// result, skips the rest of the dispatch once a call was refused because the task's inputs changed,
// and stops after the batch in which a failure happened.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/resources.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::tool_batch {

using agent_types::Invocation;

// The answer for one invocation that was carried out or skipped.
struct Entry {
  ToolResult result;
  std::shared_ptr<const engine::CallHolds> held;  // let go of once the result is recorded
  bool invalidated = false;             // refused because the task's inputs changed
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // True: skip this batch and every later one.
  virtual async::Task<Result<bool>> before_batch() = 0;
  // One entry per invocation, in order; an entry may be a failure.
  virtual async::Task<Result<std::vector<Result<Entry>>>> execute_batch(std::vector<Invocation> batch) = 0;
  // Records the entry's result (its held domains are released there); answers its invalidation flag.
  virtual async::Task<Result<bool>> record_result(Entry entry, Invocation invocation) = 0;
  virtual Entry skipped(const Invocation& invocation) = 0;
};

// The result every call of a dispatch gets once the dispatch was invalidated:
// rejected, {"reason":"Batch invalidated; replan remaining calls","executed":false}.
ToolResult skipped_result();

inline constexpr std::size_t kBatchWidth = 1;
inline constexpr std::string_view kSkippedReason = "Batch invalidated; replan remaining calls";
inline constexpr std::string_view kCardinalityChanged = "Tool batch result cardinality changed";

// Carries out every invocation (or skips it) and records every result; answers the first failure of
// the batch in which one happened, after the rest of that batch was recorded.
async::Task<Result<void>> run(Runtime& runtime, std::vector<Invocation> invocations);

// The session's side of the batch runner: each invocation goes through the tool dispatch with the
// run's current settings and grant (which a queued input may replace), and each result is recorded
// in the journal with the session's result limit.
class SessionBatches final : public Runtime {
 public:
  SessionBatches(engine::Agent agent, engine::DispatchServices services, ports::RunRecord run,
                 agent_types::settings::Settings& settings, agent_types::Grant& grant,
                 async::CancellationToken cancellation, std::uint64_t result_limit);

  async::Task<Result<bool>> before_batch() override;
  async::Task<Result<std::vector<Result<Entry>>>> execute_batch(std::vector<Invocation> batch) override;
  async::Task<Result<bool>> record_result(Entry entry, Invocation invocation) override;
  Entry skipped(const Invocation& invocation) override;

 private:
  engine::Agent agent_;
  engine::DispatchServices services_;
  ports::RunRecord run_;
  agent_types::settings::Settings& settings_;
  agent_types::Grant& grant_;
  async::CancellationToken cancellation_;
  std::uint64_t result_limit_;
};

}  // namespace kovra::agent_core::tool_batch
