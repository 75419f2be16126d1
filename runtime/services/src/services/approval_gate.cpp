// The approval gate: the question, the wait for the answer and the answer handed to the engine.

#include "kovra/runtime/services/approval_gate.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::services {
namespace {

using services::ApprovalAnswer;

bool registered(services::ActiveRuns& registry, const std::string& run_id) {
  std::lock_guard held(registry.lock);
  return registry.runs.contains(run_id);
}

// The run leaves "waiting_approval" whatever ended the wait; a run that has ended meanwhile keeps
// its end.
Result<void> back_to_running(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(const auto status, store::run_status_of(store.connection(), run_id));
  if (status != "waiting_approval") return ok();
  return store::finish_run(store, run_id, "running");
}

// What an answer (or the lack of one) writes and whether it refuses the call: the run is back to
// "running" whatever the answer; a refusal expires the run's pending questions.
Result<std::optional<Error>> settle_answer(store::Store::Locked& store, const std::string& run_id,
                                           ApprovalAnswer answer, const async::CancellationToken& cancellation) {
  using Refusal = std::optional<Error>;
  if (answer == ApprovalAnswer::superseded) {
    KOVRA_TRY_VOID(back_to_running(store, run_id));
    return Refusal(store::dispatch_authority::grant_changed());
  }
  KOVRA_TRY(const bool grant_pending, store::has_pending_input_kind(store, run_id, "grant"));
  if (grant_pending) {
    KOVRA_TRY_VOID(back_to_running(store, run_id));
    return Refusal(store::dispatch_authority::grant_changed());
  }
  if (answer == ApprovalAnswer::rejected) {
    KOVRA_TRY_VOID(store::approvals::expire_pending(store.connection(), run_id));
    KOVRA_TRY_VOID(back_to_running(store, run_id));
    const agent_core::invocation::RejectedBeforeDispatch refused{"approval_not_granted",
                                                                 std::string(kApprovalNotGranted), nullptr};
    return Refusal(refused.error());
  }
  // Approved: the run must still hold its skills; the status goes back either way.
  KOVRA_TRY_VOID(back_to_running(store, run_id));
  if (cancellation.is_cancelled()) return Refusal(Error::coded("skill_cancelled"));
  auto access = agent_skills::sqlite::ensure_access(store.connection(), run_id);
  if (!access) return Refusal(std::move(access).error());
  return Refusal();
}

// {"invocation","fingerprint","approved"}, in this order: the form the engine matches.
Result<void> queue_answer(store::Store::Locked& store, const agent_types::Invocation& call, bool approved) {
  json::Object answer;
  answer["invocation"] = call.id;
  answer["fingerprint"] = call.fingerprint;
  answer["approved"] = approved;
  const std::string text = json::to_string(json::Value(std::move(answer)));
  return store::insert_pending_input(store.connection(), "approval:" + call.id, call.run_id, "approval", text);
}

void answer_not_queued(const agent_types::Invocation& call, const Error& failure) {
  logging::event(logging::Level::warn,
                 json::Object{{"event", "approval answer not queued; the run will not proceed with this call"},
                              {"run_id", call.run_id}, {"invocation_id", call.id}, {"code", failure.code}});
}

// The person's answer, or a refusal when the slot closed or the run was cancelled first; the
// question's waiter is gone afterwards.
async::Task<ApprovalAnswer> answer_given(std::shared_ptr<services::RuntimeServices> services, const OpenApproval& open,
                                         async::CancellationToken cancellation) {
  auto waited = co_await open.slot->wait(cancellation);
  (void)services->approval_waiters.take(open.approval_id);
  co_return cancellation.is_cancelled() || !waited ? ApprovalAnswer::rejected : *waited;
}

// The answer's settlement and the queued answer the engine waits for, in one transaction: the
// engine wakes on the queued row and finds the run already back to "running". A settlement that
// fails is taken back and the call is answered "not approved" alone.
Result<void> settle_and_queue(store::Store::Locked& store, const agent_types::Invocation& call,
                              std::optional<ApprovalAnswer> answer, const async::CancellationToken& cancellation) {
  if (answer) {
    KOVRA_TRY(auto tx, store.transaction());
    auto settled = settle_answer(store, call.run_id, *answer, cancellation);
    if (settled) {
      KOVRA_TRY_VOID(queue_answer(store, call, !*settled));
      return store::detail::commit(tx);
    }
  }
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY_VOID(queue_answer(store, call, false));
  return store::detail::commit(tx);
}

async::Task<void> answer_when_decided(std::shared_ptr<services::RuntimeServices> services,
                                      agent_types::Invocation call, std::optional<OpenApproval> open,
                                      async::CancellationToken cancellation) {
  std::optional<ApprovalAnswer> answer;
  if (open) {
    answer = co_await answer_given(services, *open, cancellation);
    if (open->slot->settled()) co_return;
  }
  auto queue = [call, answer, cancellation](store::Store::Locked& store) {
    return settle_and_queue(store, call, answer, cancellation);
  };
  auto queued = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(queue));
  if (!queued) answer_not_queued(call, queued.error());
}

}  // namespace

async::Task<Result<OpenApproval>> open_approval(std::shared_ptr<services::RuntimeServices> services,
                                                std::string conversation_id, std::string run_id, json::Value action,
                                                AnswerSlot::Settle settle) {
  auto slot = std::make_shared<services::AnswerSlot>();
  slot->settle_with(std::move(settle));
  auto open = [services, conversation_id, run_id, action = std::move(action), slot](
                  store::Store::Locked& store, store::EventFeed& feed) -> Result<std::string> {
    if (!registered(services->run_control.active_runs, run_id)) return rpc::service_error("run_ended");
    KOVRA_TRY(const bool grant_pending, store::has_pending_input_kind(store, run_id, "grant"));
    if (grant_pending) return store::dispatch_authority::grant_changed();
    KOVRA_TRY(const std::string id, store::approvals::create(store.connection(), run_id, action));
    KOVRA_TRY_VOID(store::finish_run(store, run_id, "waiting_approval"));
    // Registered before the job lets the store go, so an answer (itself a job) always finds it.
    services->approval_waiters.add(id, run_id, slot);
    // The event names no question: the app reads the conversation's newest pending one.
    store::publish_event(store, feed, "approval.required", conversation_id, run_id, json::Value(json::Object()));
    return id;
  };
  auto opened = co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(open));
  if (!opened) co_return std::move(opened).error();
  co_return OpenApproval{std::move(*opened), std::move(slot)};
}

async::Task<Result<void>> await_answer(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                       OpenApproval open, async::CancellationToken cancellation) {
  const ApprovalAnswer answer = co_await answer_given(services, open, cancellation);
  // The gate's refusal is the job's value, so what the refusal writes (expired questions, the run
  // back to "running") is committed with it.
  auto settle = [run_id, answer, cancellation](store::Store::Locked& store) {
    return settle_answer(store, run_id, answer, cancellation);
  };
  auto settled =
      co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(settle));
  if (!settled) co_return std::move(settled).error();
  if (*settled) co_return std::move(**settled);
  co_return ok();
}

async::Task<Result<void>> request_approval(std::shared_ptr<services::RuntimeServices> services,
                                           agent_types::Invocation invocation, json::Value action,
                                           async::CancellationToken cancellation) {
  // The answer and the queued input the engine waits for commit together: one synced commit
  // between the person's answer and the engine's wake.
  auto settle = [invocation, cancellation](store::Store::Locked& store, ApprovalAnswer answer) -> Result<void> {
    KOVRA_TRY(const auto refusal, settle_answer(store, invocation.run_id, answer, cancellation));
    return queue_answer(store, invocation, !refusal);
  };
  auto opened = co_await open_approval(services, invocation.session_id, invocation.run_id, std::move(action),
                                       std::move(settle));
  std::optional<OpenApproval> open;
  if (opened) open = std::move(*opened);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The wait outlives the request: its handle is dropped, which never stops it.
  auto waiting = answer_when_decided(services, std::move(invocation), std::move(open), std::move(cancellation));
  (void)async::spawn(executor, std::move(waiting));
  co_return ok();
}

async::Task<Result<void>> approval_gate(std::shared_ptr<services::RuntimeServices> services,
                                        std::string conversation_id, std::string run_id, json::Value action,
                                        async::CancellationToken cancellation,
                                        std::shared_ptr<async::CallClock> clock) {
  // The time the person takes to answer is not the call's.
  std::optional<async::Resume> paused;
  if (clock) paused.emplace(clock->wait());
  auto opened = co_await open_approval(services, std::move(conversation_id), run_id, std::move(action));
  if (!opened) co_return std::move(opened).error();
  co_return co_await await_answer(std::move(services), std::move(run_id), std::move(*opened),
                                  std::move(cancellation));
}

async::Task<Result<void>> approval_covered(std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  auto check = [services, run_id](store::Store::Locked& store) -> Result<void> {
    if (!registered(services->run_control.active_runs, run_id)) return rpc::service_error("run_ended");
    KOVRA_TRY(const bool grant_pending, store::has_pending_input_kind(store, run_id, "grant"));
    if (grant_pending) return store::dispatch_authority::grant_changed();
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(check));
}

}  // namespace kovra::runtime::services
