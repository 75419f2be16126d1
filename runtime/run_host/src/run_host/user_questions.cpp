// The person's questions: the wait for a reply and the result the model reads afterwards.

#include "kovra/runtime/run_host/user_questions.hpp"

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/run_lookups.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;

json::Value prompt_of(const json::Value& arguments) {
  const auto* fields = arguments.if_object();
  const auto* prompt = fields != nullptr ? fields->if_contains("prompt") : nullptr;
  return prompt != nullptr ? *prompt : json::Value(nullptr);
}

// The run waits for the person from here: its status, what it is doing, and the app's event, in
// one transaction.
Task<Result<void>> begin_wait(Services services, std::string conversation_id, std::string run_id, json::Value prompt) {
  auto begin = [conversation_id, run_id, prompt](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    KOVRA_TRY_VOID(store::finish_run(store, run_id, "waiting_user"));
    std::optional<std::string> detail;
    if (prompt.is_string()) detail = std::string(prompt.get_string());
    KOVRA_TRY_VOID(record_activity(store, feed, conversation_id, run_id, "user", kWaitingForYou, detail));
    publish_event(store, feed, "user.required", conversation_id, run_id, json::Value(json::Object{{"prompt", prompt}}));
    return ok();
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(begin));
}

// Back to "running" while the run still waits; a run stopped meanwhile keeps its new status. With
// `answered`, the mark that the run's question got its reply is written too.
Task<Result<void>> end_wait(Services services, std::string run_id, bool answered) {
  auto end = [run_id, answered](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY(const bool waiting, store::run_waits_on_user(store.connection(), run_id));
    if (waiting) KOVRA_TRY_VOID(store::finish_run(store, run_id, "running"));
    if (!answered) return ok();
    return store.mark_answering(run_id);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(end));
}

Task<Result<bool>> reply_queued(Services services, std::string run_id) {
  auto look = [run_id](store::Store::Locked& store) -> Result<bool> {
    KOVRA_TRY(const bool steer, store::has_pending_input_kind(store, run_id, "steer"));
    if (steer) return true;
    return store::has_pending_input_kind(store, run_id, "follow_up");
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(look));
}

// Waits until a reply is queued; each watch of the run's inputs is made before the look, so a
// reply queued between the look and the wait still wakes it.
Task<Result<void>> await_reply(Services services, std::string run_id, async::CancellationToken cancellation) {
  if (!services->run_control.active_runs.registered(run_id)) co_return rpc::service_error("run_ended");
  for (;;) {
    auto inputs = services->store->watch_inputs(run_id);
    auto queued = co_await reply_queued(services, run_id);
    if (!queued) co_return std::move(queued).error();
    if (*queued) co_return ok();
    if (cancellation.is_cancelled() || !co_await inputs.wait(cancellation)) {
      co_return Error::coded(agent_core::coordinator::kCancelled);
    }
  }
}

}  // namespace

json::Value question_data(const json::Value& arguments) {
  return json::Value(json::Object{{"needs_user", true}, {"executed", false}, {"prompt", prompt_of(arguments)}});
}

Task<Result<void>> ask_person(Services services, std::string conversation_id, std::string run_id, json::Value prompt,
                              agent_core::ports::ExecuteContext context) {
  // The person's time does not count against the call's deadline.
  std::optional<async::Resume> paused;
  if (context.clock) paused.emplace(context.clock->wait());
  auto begun = co_await begin_wait(services, conversation_id, run_id, prompt);
  if (!begun) {
    (void)co_await end_wait(services, run_id, false);
    co_return std::move(begun).error();
  }
  auto replied = co_await await_reply(services, run_id, context.cancellation);
  auto ended = co_await end_wait(services, run_id, static_cast<bool>(replied));
  if (!replied) co_return std::move(replied).error();
  co_return ended;
}

}  // namespace kovra::runtime::run_host
