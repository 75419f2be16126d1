#pragma once
// A tool's own judgement of one call, carried out before the call is admitted. The device
// surfaces, the person's application tools and publishing decide with the call's arguments in
// hand (which site a step acts on, which application tool it is, what the task's mode lets it
// change); the run's task policy leaves them to it. A denial becomes the call's result, a question
// goes to the person unless remembered approvals already cover the call, and an approval lets the
// call go on.

#include <memory>
#include <optional>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

struct CallReview {
  agent_core::ports::PolicyDecision decision;
  // What the person is shown when asked.
  json::Value action;
  // Remembered approvals cover every need of the call: no question, only the run's checks.
  bool covered = false;
};

// Nothing when the call may go out; a result that ends it (denied, not approved, or its task grant
// changed while the person was asked); an error when the question could not be asked or settled.
agent_core::ports::Task<Result<std::optional<agent_core::ToolResult>>> review_call(
    std::shared_ptr<services::RuntimeServices> services, agent_types::Invocation call, CallReview review,
    agent_core::ports::ExecuteContext context);

// The result a refusal of the approval gate gives the model, or none for any other error.
std::optional<agent_core::ToolResult> review_refusal(const Error& error);

}  // namespace kovra::runtime::run_host
