#pragma once
// The shared desktop as the package set uses it: look, act with a batch of steps, forget what a
// run observed, and disconnect. The computer component implements it. A caller that journals the
// batch itself (admission, guards, receipts) hands its own step hooks in, and can ask beforehand
// how each step will be shown to the person and what the batch needs approved.

#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_common/surface_results.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::tools {

// What a caller-journaled batch runs under: the step journal, the reporter told of each step
// before it is sent, and the approval scope each step is held to. Any may be absent.
struct StepHooks {
  std::shared_ptr<tools_common::surface::StepJournal> journal;
  std::shared_ptr<tools_common::surface::ProgressReporter> progress;
  std::shared_ptr<const tools_common::surface::Scope> scope;
};

class ComputerSession {
 public:
  virtual ~ComputerSession() = default;

  virtual agent_core::ports::Task<Result<json::Value>> observe(std::string run_id, json::Value arguments) = 0;
  // Every step is journaled under `invocation_id` before and after it runs.
  virtual agent_core::ports::Task<Result<json::Value>> act(std::string run_id, json::Value arguments,
                                                           async::CancellationToken cancellation,
                                                           std::shared_ptr<agent_core::ports::StepJournal> journal,
                                                           std::string invocation_id) = 0;
  // The batch in `arguments` under the caller's hooks. Default: refused, nothing sent.
  virtual agent_core::ports::Task<Result<json::Value>> act_with(std::string run_id, json::Value arguments,
                                                                async::CancellationToken cancellation,
                                                                std::string invocation_id, StepHooks hooks);
  // One label per step of the batch in `arguments`. Default: each step's own label.
  virtual agent_core::ports::Task<Result<std::vector<std::string>>> labels(json::Value arguments);
  // The approvals the batch needs. Default: none of its steps has a known target.
  virtual agent_core::ports::Task<Result<std::vector<tools_common::surface::Need>>> needs(json::Value arguments);
  // Forgets the observations of one run, or of every run.
  virtual agent_core::ports::Task<void> clear_observation(std::optional<std::string> run_id) = 0;
  virtual agent_core::ports::Task<void> disconnect() = 0;
};

}  // namespace kovra::tools
