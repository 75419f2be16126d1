// One admitted device invocation from its registration to its answer.

#include "kovra/runtime/device_tools/invocation_runner.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/device_tools/delegated_run.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/device_tools/invocation_checks.hpp"
#include "kovra/runtime/device_tools/run_operations.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/event_publisher.hpp"

namespace kovra::runtime::device_tools {
namespace {

using agent_core::ToolResult;

// The id's entry in `running` and its deadline timer, both gone on every exit.
class Registration {
 public:
  Registration(std::shared_ptr<DeviceToolsState> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { end(); }

  void time_out(std::shared_ptr<async::Clock::Timer> timer) { timer_ = std::move(timer); }

  void end() {
    if (timer_) std::exchange(timer_, nullptr)->cancel();
    if (!state_) return;
    std::lock_guard guard(state_->running_lock);
    state_->running.erase(id_);
    state_.reset();
  }

 private:
  std::shared_ptr<DeviceToolsState> state_;
  std::string id_;
  std::shared_ptr<async::Clock::Timer> timer_;
};

async::Task<void> publish_waiting(services::RuntimeServices& services, const agent_types::Invocation& call) {
  json::Object data;
  data.emplace("invocation_id", call.id);
  data.emplace("tool", call.tool.id);
  data.emplace("phase", run_code::kWaitingResource);
  data.emplace("message", kWaitingText);
  auto publishing = store::publish_event(services::store_jobs(services), "device.tool.progress", std::string(),
                                         call.run_id, json::Value(std::move(data)));
  co_await std::move(publishing);
}

bool owned_by_other(DeviceToolsState& state, const std::string& cloud_run_id) {
  std::lock_guard guard(state.owner_lock);
  return state.owner && *state.owner != cloud_run_id;
}

// The device session lock after a wait. A call that waited while another cloud run owns the
// device lets the task queued next (that owner's release, when one waits) go first once: else the
// release, queued behind the call, would find the device taken again and the call would end
// "device_busy" for an owner that was just giving the device back.
async::Task<async::AsyncMutex::Guard> wait_session(DeviceToolsState& state, const std::string& cloud_run_id,
                                                   const async::CancellationToken& token) {
  auto waiting = state.session_lock.hold(token);
  auto session = co_await std::move(waiting);
  if (session && owned_by_other(state, cloud_run_id)) {
    session.release();
    auto again = state.session_lock.hold(token);
    session = co_await std::move(again);
  }
  co_return session;
}

// The session lock and the call's claims: at once when both are free, else after one
// "waiting_resource" event and the wait.
async::Task<Result<DeviceHold>> take_device(std::shared_ptr<services::RuntimeServices> services,
                                            std::shared_ptr<DeviceToolsState> state,
                                            const agent_types::Invocation& call, ToolGroup group,
                                            const DeviceToolsProfile& profile,
                                            const async::CancellationToken& token) {
  const auto table = services->hosting->devices;
  const std::string owner = claim_owner(call.run_id);
  const auto keys = claim_keys(group, profile);
  DeviceHold hold;
  hold.session = state->session_lock.try_hold();
  if (hold.session) hold.claim = table->try_claim(owner, keys).claim;
  if (hold.claim) co_return std::move(hold);
  hold.session.release();

  auto announcing = publish_waiting(*services, call);
  co_await std::move(announcing);
  auto locking = wait_session(*state, call.run_id, token);
  hold.session = co_await std::move(locking);
  if (!hold.session) {
    co_return agent_core::invocation::RejectedBeforeDispatch{
        "cancelled_before_dispatch", std::string(services::text::kCancelledWaitingForDevice), nullptr}
        .error();
  }
  auto claiming = services::wait_for_device(table, token, owner, keys);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::move(claim).error();
  hold.claim = std::move(*claim);
  co_return std::move(hold);
}

async::Task<Result<bool>> has_row(std::shared_ptr<services::RuntimeServices> services, std::string id) {
  auto read = [id = std::move(id)](store::Store::Locked& store) {
    auto state = store::device_invocations::state_of(store.connection(), id);
    return state ? Result<bool>(state->has_value()) : Result<bool>(std::move(state).error());
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

// A call that ended before it was recorded, with a result that says so: recorded now as the
// call's result, so that every later delivery is answered the same. A call recorded already
// fails with `failure`. `token` is the journal's: a cancelled one refuses the recording.
async::Task<Result<json::Value>> record_unrun(std::shared_ptr<services::RuntimeServices> services,
                                              std::shared_ptr<DeviceToolsState> state, const AdmittedRequest& request,
                                              const agent_types::Invocation& call, async::CancellationToken token,
                                              ToolResult result, Error failure) {
  agent_core::invocation::normalize(result, call.tool.id);
  auto checking = has_row(services, call.id);
  auto exists = co_await std::move(checking);
  if (!exists) co_return std::move(exists).error();
  if (*exists) co_return failure;
  agent_types::activity::Activity activity;
  activity.kind = "use_device";
  DeviceJournal journal(services, state, Binding::of(*request.profile), std::move(activity), token);
  auto admitting = journal.admit(call);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted).error();
  if (*admitted) co_return (*admitted)->to_value();
  auto finishing = journal.finish(call, result);
  if (auto finished = co_await std::move(finishing); !finished) co_return std::move(finished).error();
  co_return result.to_value();
}

// Whether the call ended unrun because its run gave the device back: refused as released, or
// cancelled (by the release, or by its run's own cancel) once the run was.
bool ended_by_release(DeviceToolsState& state, const std::string& cloud_run_id, const Error& error,
                      const async::CancellationToken& requests) {
  if (error.code == run_code::kRunReleased) return true;
  return requests.is_cancelled() && is_released(state, cloud_run_id);
}

agent_types::Invocation call_record(const AdmittedRequest& request) {
  agent_types::Invocation call;
  call.id = request.id;
  call.session_id = request.profile->actor;
  call.run_id = request.cloud_run_id;
  call.response_id = "cloud";
  call.call_id = request.id;
  call.tool = request.tool;
  call.arguments = request.arguments;
  call.grant_revision = request.profile->grant.revision;
  call.fingerprint = request.fingerprint;
  return call;
}

}  // namespace

std::string claim_owner(std::string_view cloud_run_id) { return "cloud:" + std::string(cloud_run_id); }

std::vector<services::AdmissionKey> claim_keys(ToolGroup group, const DeviceToolsProfile& profile) {
  switch (group) {
    case ToolGroup::computer:
      return {services::AdmissionKey::display()};
    case ToolGroup::browser:
      return {services::AdmissionKey::browser("cloud")};
    case ToolGroup::coding:
      break;
  }
  return {services::AdmissionKey::project(profile.grant.workspace.value_or("host"))};
}

async::Task<Result<json::Value>> run_invocation(std::shared_ptr<services::RuntimeServices> services,
                                                std::shared_ptr<DeviceToolsState> state, AdmittedRequest request,
                                                std::shared_ptr<const async::Clock> clock) {
  if (!clock) clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  // `requests` is what cancel and release fire; `token`, its child, is fired by the expiry too.
  const async::CancellationToken requests;
  const async::CancellationToken token = requests.child();
  if (!register_invocation(*state, request.id, RunningInvocation{request.cloud_run_id, requests})) {
    co_return Error::coded(run_code::kInProgress);
  }
  Registration registration(state, request.id);
  const async::Instant expires_at = async::after(clock->now(), request.remaining);
  registration.time_out(clock->schedule(expires_at, [token] { token.cancel(); }));

  const agent_types::Invocation call = call_record(request);
  const auto admitted_at = clock->now();
  // A call of a run that gave the device back does not wait for the device it will not get.
  Result<DeviceHold> hold = Error::coded(run_code::kRunReleased);
  if (!is_released(*state, request.cloud_run_id)) {
    auto taking = take_device(services, state, call, request.group, *request.profile, token);
    hold = co_await std::move(taking);
  }
  DelegatedCall delegated{request.profile, token,       request.cloud_run_id, request.id, admitted_at,
                          request.group,   call,        clock,                expires_at, requests};
  auto running = run_delegated(services, state, std::move(hold), std::move(delegated));
  auto ran = co_await std::move(running);
  registration.end();
  if (ran) co_return ran->to_value();

  // Whenever the release came, before the call or while it waited or ran, its answer is one: the
  // call was cancelled before its dispatch, recorded as such for every later delivery.
  // Its run, whose calls evidently still come, stays remembered with the runs that owned the device.
  if (ended_by_release(*state, request.cloud_run_id, ran.error(), requests)) {
    auto cancelled = not_executed(agent_core::Outcome::cancelled, check_code::kCancelledBeforeDispatch);
    auto recording = record_unrun(services, state, request, call, async::CancellationToken(), std::move(cancelled),
                                  ran.error());
    auto recorded = co_await std::move(recording);
    auto keeping = keep_among_owners(OperationContext{services, state}, request.cloud_run_id);
    if (auto kept = co_await std::move(keeping); !kept) {
      logging::event(logging::Level::warn,
                     json::Object{{"event", "device_released_run_not_kept"}, {"error", kept.error().code}});
    }
    co_return recorded;
  }
  auto rejected = setup_failure_result(ran.error());
  if (!rejected) {
    // A refusal before dispatch (the wait was cancelled) fails the operation with its sentence.
    if (auto refusal = agent_core::invocation::RejectedBeforeDispatch::from(ran.error())) {
      co_return Error::coded(Error::Code::read(refusal->code), refusal->reason);
    }
    co_return std::move(ran).error();
  }
  auto recording = record_unrun(services, state, request, call, token, std::move(*rejected), ran.error());
  co_return co_await std::move(recording);
}

}  // namespace kovra::runtime::device_tools
