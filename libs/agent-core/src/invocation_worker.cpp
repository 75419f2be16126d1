#include "kovra/agent_core/invocation_worker.hpp"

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

// Everything the worker uses is owned by its own frame, so a worker that outlives its supervisor
// finds all of it still there; `holds` goes only when the worker ends.
async::Task<Result<ToolResult>> execute_owned(std::shared_ptr<ports::Tool> tool, agent_types::Invocation invocation,
                                              ports::ExecuteContext context, std::shared_ptr<const void> holds) {
  auto executed = co_await tool->execute(std::move(invocation), std::move(context));
  holds.reset();
  co_return executed;
}

}  // namespace

async::Task<Result<ToolResult>> execute_under_deadline(std::shared_ptr<ports::Tool> tool,
                                                       agent_types::Invocation invocation,
                                                       async::CancellationToken run_token,
                                                       std::shared_ptr<const async::Clock> time,
                                                       std::shared_ptr<const void> holds) {
  async::WorkerControl control{run_token.child(), async::OutputGate()};
  auto clock = start_clock(std::move(time), budget_of(invocation.tool));
  ports::ExecuteContext context{control.token, clock, control.gate};
  auto worker = execute_owned(std::move(tool), std::move(invocation), std::move(context), std::move(holds));
  co_return co_await run_worker(std::move(run_token), std::move(control), std::move(clock), std::move(worker));
}

async::Task<Result<ToolResult>> execute_within(std::shared_ptr<ports::Tool> tool, agent_types::Invocation invocation,
                                               async::CancellationToken run_token,
                                               std::shared_ptr<const async::Clock> time, async::Duration budget) {
  async::WorkerControl control{run_token.child(), async::OutputGate()};
  auto clock = start_clock(std::move(time), budget);
  ports::ExecuteContext context{control.token, clock, control.gate};
  auto worker = execute_owned(std::move(tool), std::move(invocation), std::move(context), nullptr);
  co_return co_await run_worker(std::move(run_token), std::move(control), std::move(clock), std::move(worker));
}

}  // namespace kovra::agent_core::invocation
