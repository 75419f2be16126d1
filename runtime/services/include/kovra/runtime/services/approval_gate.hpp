#pragma once
// The approval gate of a run's tool call: the call is put to the person as a pending `approvals`
// row while the run waits for approval, and the answer (or a change of the task grant, or the
// run's end) decides whether it may go out. The engine learns the answer from a queued run input
// of kind "approval" naming the call and its fingerprint.
//
// The question is opened before the engine announces it, so the app always finds the pending row
// it is told about; the wait for the answer runs as a task of its own.

#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services {

inline constexpr std::string_view kApprovalNotGranted = "The user did not approve this invocation.";

// An open question: its approval id and the slot its answer arrives in.
struct OpenApproval {
  std::string approval_id;
  std::shared_ptr<services::AnswerSlot> slot;
};

// Opens the question for `action` in one job: the run must still be registered ("run_ended") and
// have no task-grant change pending (`GrantChanged`); then the pending row, its answer slot, the
// run's status "waiting_approval" and the event `approval.required` together.
// `settle`, when given, writes what the person's answer settles inside the answer's own transaction.
async::Task<Result<OpenApproval>> open_approval(std::shared_ptr<services::RuntimeServices> services,
                                                std::string conversation_id, std::string run_id, json::Value action,
                                                AnswerSlot::Settle settle = {});

// Waits for the answer of an open question and settles it: the run is back to "running" whatever
// the answer; a refusal, a closed slot or a cancelled run expire every pending question of the run
// and fail with "approval_not_granted"; a task-grant change fails with `GrantChanged`; an approval
// still needs the run's skill access.
async::Task<Result<void>> await_answer(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                       OpenApproval open, async::CancellationToken cancellation);

// A tool's own question about its call: opened and answered in the caller's task, with the call's
// clock (when it has one) paused meanwhile. Success means the person approved.
async::Task<Result<void>> approval_gate(std::shared_ptr<services::RuntimeServices> services,
                                        std::string conversation_id, std::string run_id, json::Value action,
                                        async::CancellationToken cancellation,
                                        std::shared_ptr<async::CallClock> clock);

// The check that stands for the question when remembered approvals cover the call: the run must
// still be registered and have no task-grant change pending. Writes nothing and asks nothing.
async::Task<Result<void>> approval_covered(std::shared_ptr<services::RuntimeServices> services, std::string run_id);

// The run host's approval of one engine call: opens the question now; the person's answer is
// settled and queued for the engine in the answer's own transaction, and a task left waiting
// queues the refusal of a question closed without one (or that cannot be opened) itself.
async::Task<Result<void>> request_approval(std::shared_ptr<services::RuntimeServices> services,
                                           agent_types::Invocation invocation, json::Value action,
                                           async::CancellationToken cancellation);

}  // namespace kovra::runtime::services
