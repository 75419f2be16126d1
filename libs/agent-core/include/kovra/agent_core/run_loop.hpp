#pragma once
// One run of a conversation from its first journal record to its final status: the run is
// announced, watched for a stop request and its turns raced against its cancellation; then the
// calls left open are closed, the tools cleaned up under an end claim and a deadline, the final
// status recorded with its code, a waiting parent woken and the child-agent registry handed on.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::agent_core::engine {

// What a run needs beyond its agent and control.
struct RunServices {
  // The tool dispatch's services; their clock also times the run's grace and cleanup deadline.
  DispatchServices dispatch;
  // Lets the child-agent registry go on with a child's conversation after its run ended.
  std::function<async::Task<void>(Agent agent, std::string session_id, ports::AgentLink link)> drive;
  // Where a failure that the run could not hand to anyone is written down.
  std::function<void(std::string_view run_id, const Error& failure)> log;
  // The agent that executes a child agent's run, made from the agent that drives the child (with a
  // model port bound to the child's run, for one); the driving agent itself when empty.
  std::function<async::Task<Result<Agent>>(Agent driver, std::string run_id)> child_agent;
};

inline constexpr auto kTurnGrace = std::chrono::seconds(1);
inline constexpr auto kCleanupDeadline = std::chrono::seconds(15);

inline constexpr std::string_view kInterruptedBeforeExecution = "Runtime interrupted before execution";
inline constexpr std::string_view kInterruptedBeforeJoin = "Runtime interrupted before worker join completed";
inline constexpr std::string_view kCleanupUnconfirmed = "Tool resource cleanup could not be confirmed";

// Asks the journal whether a parent conversation waits for this run's reports and starts it.
// Never fails: errors are dropped.
async::Task<void> wake_parent(Agent agent, std::string run_id);

}  // namespace kovra::agent_core::engine
