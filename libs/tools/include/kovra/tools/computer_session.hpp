#pragma once
// The shared desktop as the package set uses it: look, act with a batch of steps, forget what a
// run observed, and disconnect. The computer component implements it.

#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/json.hpp"

namespace kovra::tools {

class ComputerSession {
 public:
  virtual ~ComputerSession() = default;

  virtual agent_core::ports::Task<Result<json::Value>> observe(std::string run_id, json::Value arguments) = 0;
  // Every step is journaled under `invocation_id` before and after it runs.
  virtual agent_core::ports::Task<Result<json::Value>> act(std::string run_id, json::Value arguments,
                                                           async::CancellationToken cancellation,
                                                           std::shared_ptr<agent_core::ports::StepJournal> journal,
                                                           std::string invocation_id) = 0;
  // Forgets the observations of one run, or of every run.
  virtual agent_core::ports::Task<void> clear_observation(std::optional<std::string> run_id) = 0;
  virtual agent_core::ports::Task<void> disconnect() = 0;
};

}  // namespace kovra::tools
