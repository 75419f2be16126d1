#include "kovra/agent_core/invocation_worker.hpp"

#include <mutex>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::invocation {

std::shared_ptr<CallClock> start_clock(std::shared_ptr<const async::Clock> time, async::Duration budget) {
  return CallClock::start(std::move(time), budget, kStopGrace);
}

async::Task<Result<ToolResult>> run_worker(async::CancellationToken call_token, async::WorkerControl worker_control,
                                           std::shared_ptr<CallClock> clock, async::Task<Result<ToolResult>> worker) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = async::spawn(executor, std::move(worker));
  auto supervised =
      co_await async::supervise(std::move(handle), std::move(call_token), clock, std::move(worker_control));
  if (supervised.joined) {
    if (supervised.joined->ok()) co_return std::move(*supervised.joined).value();
    // A worker that ended by an exception is a failure of unknown outcome, never a success.
    co_return Error::coded("tool_worker_failed", "Tool worker failed: " + supervised.joined->what());
  }
  const auto code = supervised.stop == async::StopReason::deadline ? WorkerUnconfirmed::kDeadlineExceeded
                                                                   : WorkerUnconfirmed::kCancelUnconfirmed;
  co_return WorkerUnconfirmed{std::string(code)}.error();
}

namespace {

// Whether a worker ended after its supervisor gave up on it. Each side notes its own fact under
// the lock, and the side that comes second starts what follows, so it starts once whatever the
// order: a worker may end while its supervisor is still closing its gate.
class Abandonment {
 public:
  explicit Abandonment(AfterAbandoned after) : after_(std::move(after)) {}

  // The worker's end, with its own result. Only a worker told to stop may be given up on, so only
  // its result is kept.
  void ended(const async::Executor& executor, const Result<ToolResult>& own, bool told_to_stop) {
    std::optional<ToolResult> start;
    {
      std::lock_guard held(lock_);
      ended_ = true;
      if (own && told_to_stop) own_ = *own;
      if (given_up_ && own_) start = own_;
    }
    if (start) (void)async::spawn(executor, after_(std::move(*start)));
  }

  // The supervisor's giving up.
  void given_up(const async::Executor& executor) {
    std::optional<ToolResult> start;
    {
      std::lock_guard held(lock_);
      given_up_ = true;
      if (ended_ && own_) start = own_;
    }
    if (start) (void)async::spawn(executor, after_(std::move(*start)));
  }

 private:
  AfterAbandoned after_;
  std::mutex lock_;
  bool ended_ = false;
  bool given_up_ = false;
  std::optional<ToolResult> own_;
};

// Everything the worker uses is owned by its own frame, so a worker that outlives its supervisor
// finds all of it still there; `holds` goes only when the worker ends.
async::Task<Result<ToolResult>> execute_owned(std::shared_ptr<ports::Tool> tool, agent_types::Invocation invocation,
                                              ports::ExecuteContext context, std::shared_ptr<const void> holds,
                                              std::shared_ptr<Abandonment> abandonment) {
  const async::CancellationToken stop = context.cancellation;
  auto executed = co_await tool->execute(std::move(invocation), std::move(context));
  if (abandonment) abandonment->ended(co_await boost::asio::this_coro::executor, executed, stop.is_cancelled());
  holds.reset();
  co_return executed;
}

async::Task<Result<ToolResult>> execute_supervised(std::shared_ptr<ports::Tool> tool,
                                                   agent_types::Invocation invocation,
                                                   async::CancellationToken run_token,
                                                   std::shared_ptr<const async::Clock> time, async::Duration budget,
                                                   std::shared_ptr<const void> holds, AfterAbandoned after_abandoned) {
  async::WorkerControl control{run_token.child(), async::OutputGate()};
  auto clock = start_clock(std::move(time), budget);
  ports::ExecuteContext context{control.token, clock, control.gate};
  auto abandonment = after_abandoned ? std::make_shared<Abandonment>(std::move(after_abandoned)) : nullptr;
  auto worker =
      execute_owned(std::move(tool), std::move(invocation), std::move(context), std::move(holds), abandonment);
  auto outcome = co_await run_worker(std::move(run_token), std::move(control), std::move(clock), std::move(worker));
  if (abandonment && !outcome && WorkerUnconfirmed::from(outcome.error())) {
    abandonment->given_up(co_await boost::asio::this_coro::executor);
  }
  co_return outcome;
}

}  // namespace

async::Task<Result<ToolResult>> execute_under_deadline(std::shared_ptr<ports::Tool> tool,
                                                       agent_types::Invocation invocation,
                                                       async::CancellationToken run_token,
                                                       std::shared_ptr<const async::Clock> time,
                                                       std::shared_ptr<const void> holds,
                                                       AfterAbandoned after_abandoned) {
  const auto budget = budget_of(invocation.tool);
  return execute_supervised(std::move(tool), std::move(invocation), std::move(run_token), std::move(time), budget,
                            std::move(holds), std::move(after_abandoned));
}

async::Task<Result<ToolResult>> execute_within(std::shared_ptr<ports::Tool> tool, agent_types::Invocation invocation,
                                               async::CancellationToken run_token,
                                               std::shared_ptr<const async::Clock> time, async::Duration budget,
                                               AfterAbandoned after_abandoned) {
  return execute_supervised(std::move(tool), std::move(invocation), std::move(run_token), std::move(time), budget,
                            nullptr, std::move(after_abandoned));
}

}  // namespace kovra::agent_core::invocation
