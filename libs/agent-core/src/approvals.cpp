#include "kovra/agent_core/approvals.hpp"

#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_core/task_inputs.hpp"

namespace kovra::agent_core::engine {

namespace {

bool is_text(const json::Object& o, std::string_view name, std::string_view text) {
  const json::Value* v = o.if_contains(name);
  return v != nullptr && v->is_string() && v->get_string() == text;
}

json::Object resolution(const agent_types::Invocation& invocation, std::string_view how) {
  json::Object payload;
  payload.emplace("invocation_id", invocation.id);
  payload.emplace("resolution", how);
  return payload;
}

}  // namespace

async::Task<Result<void>> forward_to_parent(const Agent& agent, const ports::RunRecord& run, std::string kind,
                                            json::Object payload) {
  auto link = co_await agent.journal()->link_of_child(run.session_id);
  if (!link) co_return std::move(link).error();
  if (!*link || (*link)->kind != agent_types::agents::AgentKind::helper) co_return ok();
  payload["child_session"] = (*link)->child_session;
  payload["name"] = (*link)->name;
  payload["child_run"] = run.id;
  co_return co_await ports::emit(*agent.journal(), (*link)->parent_run, std::move(kind), std::move(payload));
}

namespace {

// The question is withdrawn because the run's task inputs changed while it waited.
async::Task<Result<ApprovalOutcome>> withdrawn(const Agent& agent, const ports::RunRecord& run,
                                               const agent_types::Invocation& invocation) {
  auto forwarded =
      co_await forward_to_parent(agent, run, "agent.approval_resolved", resolution(invocation, "withdrawn"));
  if (!forwarded) co_return std::move(forwarded).error();
  co_return ApprovalOutcome(ApprovalRefusal{rejected_result(kTaskInputsChanged, kApprovalWithdrawn), true});
}

// The run's queued approval answers, taken; none without asking when the look saw none wait.
async::Task<Result<std::vector<ports::QueuedInput>>> take_answers(ports::JournalStore& journal, std::string run_id,
                                                                  const std::optional<ports::PendingInputs>& pending) {
  if (pending && !pending->has("approval")) co_return std::vector<ports::QueuedInput>();
  co_return co_await journal.take_queued_inputs(std::move(run_id), "approval");
}

}  // namespace

async::Task<Result<ApprovalOutcome>> await_approval(const Agent& agent, const ports::RunRecord& run,
                                                    const agent_types::Invocation& invocation,
                                                    agent_types::settings::Settings& settings,
                                                    agent_types::Grant& grant, async::CancellationToken cancellation,
                                                    std::shared_ptr<const async::Clock> clock) {
  auto& journal = *agent.journal();
  if (auto prepared = co_await agent.host()->prepare_approval(run, invocation, cancellation); !prepared) {
    co_return std::move(prepared).error();
  }
  bool announced = false;
  unsigned polls = 0;
  // The answer comes to the call's run, task inputs and the stop to the dispatching one.
  std::vector<std::string> watched{run.id};
  if (invocation.run_id != run.id) watched.push_back(invocation.run_id);
  for (;;) {
    // Armed before the looks below: an answer, a task input or a stop written meanwhile wakes it.
    auto watch = journal.watch_inputs(watched, clock, kApprovalPollInterval);
    if (cancellation.is_cancelled()) co_return failure::run_cancelled();
    // A journal that tells of changes wakes this loop only on one, a stop among them, so each
    // wake takes one look at what waits (the stop with it) and takes only the kinds it saw; a
    // polling one looks at the stop once a second.
    std::optional<ports::PendingInputs> pending;
    if (watch->wakes_on_change()) {
      auto looked = co_await journal.pending_inputs(run.id);
      if (!looked) co_return std::move(looked).error();
      if (looked->stop) co_return failure::run_cancelled();
      pending = std::move(*looked);
    } else if (++polls % kPollsPerStopCheck == 0) {
      auto stop = co_await journal.stop_requested(run.id);
      if (!stop) co_return std::move(stop).error();
      if (*stop) co_return failure::run_cancelled();
    }

    auto applied = co_await apply_task_inputs(agent, run, settings, grant, pending);
    if (!applied) co_return std::move(applied).error();
    if (*applied) co_return co_await withdrawn(agent, run, invocation);

    auto answers = co_await take_answers(journal, invocation.run_id, pending);
    if (!answers) co_return std::move(answers).error();
    const json::Object* match = nullptr;
    for (const ports::QueuedInput& answer : *answers) {
      const json::Object* payload = answer.payload.if_object();
      if (payload != nullptr && is_text(*payload, "invocation", invocation.id) &&
          is_text(*payload, "fingerprint", invocation.fingerprint)) {
        match = payload;
        break;
      }
    }
    if (match != nullptr) {
      const json::Value* flag = match->if_contains("approved");
      const bool approved = flag != nullptr && flag->is_bool() && flag->get_bool();
      // A grant changed while the question waited expires it, and the host answers the expired
      // question with a refusal. The grant is committed before that answer, but it may have come
      // in after this loop looked for it: the answer is the change's, not the person's.
      if (!approved) {
        auto late = co_await apply_task_inputs(agent, run, settings, grant);
        if (!late) co_return std::move(late).error();
        if (*late || grant.revision != invocation.grant_revision) co_return co_await withdrawn(agent, run, invocation);
      }
      auto forwarded = co_await forward_to_parent(agent, run, "agent.approval_resolved",
                                                  resolution(invocation, approved ? "approved" : "declined"));
      if (!forwarded) co_return std::move(forwarded).error();
      if (approved) co_return ApprovalOutcome();
      co_return ApprovalOutcome(ApprovalRefusal{rejected_result("tool_not_approved", kApprovalDeclined), false});
    }

    if (!announced) {
      const json::Value form = invocation.to_value();
      auto appended = co_await ports::emit(journal, invocation.run_id, "approval.required", form.as_object());
      if (!appended) co_return std::move(appended).error();
      auto forwarded =
          co_await forward_to_parent(agent, run, "agent.approval_required", invocation.to_value().as_object());
      if (!forwarded) co_return std::move(forwarded).error();
      announced = true;
    }

    if (run.input.park_reviews) co_return recovery::review_parked();
    if (!co_await watch->changed(cancellation)) co_return failure::run_cancelled();
  }
}

}  // namespace kovra::agent_core::engine
