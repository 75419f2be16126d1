#pragma once
// A finished batch as the JSON value the tools return to the model, the receipt each step leaves
// in the action-step journal, observations taken on their own, and the hooks that journal a run.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_runner.hpp"

namespace kovra::tools_common::surface {

// {completed, steps, changes, observation?, outcome, timing, image_base64?, content_type?,
// observation_id?}.
json::Value batch_value(BatchResult result);

// The step entry, then index, outcome, result {executed, outcome}, input_quiescent, perform_ms,
// settle_ms.
json::Value step_receipt(const StepResult& result);

// An observation taken outside a batch: the model-facing observation, "succeeded", the screenshot.
json::Value observation_value(Observed observed);

// An observation outside a batch that failed.
json::Value failure_value(std::string_view reason, std::string_view hint);

// Appends image_base64, content_type and a fresh observation_id ("desk-" and a UUID).
void attach(json::Object& object, const std::optional<Screenshot>& screenshot);

// The action-step journal of the interactive step executor, as the hooks below call it.
class StepJournal {
 public:
  virtual ~StepJournal() = default;
  // Refused once the task is cancelled or the action no longer passes the task's grant; the step
  // is then not sent.
  virtual async::Task<Result<void>> record_intent(std::string invocation, std::size_t index, json::Value step) = 0;
  virtual async::Task<Result<void>> record_receipt(std::string invocation, std::size_t index, json::Value receipt) = 0;
  // Refused, like an intent, once the task is cancelled or its authority moved; nothing is written.
  virtual async::Task<Result<void>> before_observation(std::string invocation);
};

// Reports the step about to be sent as the invocation's current action.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual async::Task<Result<void>> report(std::size_t index, std::size_t count, Step step) = 0;
};

// Records every step's intent before it is sent and its receipt after it ran.
class JournalHooks final : public Hooks {
 public:
  JournalHooks(std::shared_ptr<StepJournal> journal, std::string invocation, std::shared_ptr<ProgressReporter> progress,
               std::shared_ptr<const Scope> approval_scope)
      : journal_(std::move(journal)),
        invocation_(std::move(invocation)),
        progress_(std::move(progress)),
        scope_(std::move(approval_scope)) {}

  async::Task<Result<void>> before_step(std::size_t index, std::size_t count, Step step) override;
  async::Task<Result<void>> after_step(StepResult result) override;
  const Scope* approval_scope() const override { return scope_.get(); }
  async::Task<Result<void>> before_observation() override;

 private:
  std::shared_ptr<StepJournal> journal_;
  std::string invocation_;
  std::shared_ptr<ProgressReporter> progress_;
  std::shared_ptr<const Scope> scope_;
};

}  // namespace kovra::tools_common::surface
