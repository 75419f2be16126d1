// The delegated run of one device tool call, in the order of its checks.

#include "kovra/runtime/device_tools/delegated_run.hpp"

#include <chrono>
#include <utility>

#include "kovra/runtime/device_tools/computer_readiness.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/device_tools/invocation_checks.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/event_publisher.hpp"

namespace kovra::runtime::device_tools {
namespace {

using agent_core::ToolResult;

// The call's journal, approvals included, as the invocation checks use it.
class DeviceCallJournal final : public CallJournal {
 public:
  // Joins two objects behind the one interface the checks know: the journal records the call, and
  // the approver asks the remote party.
  DeviceCallJournal(std::shared_ptr<DeviceJournal> journal, std::shared_ptr<DeviceApprover> approver)
      : journal_(std::move(journal)), approver_(std::move(approver)) {}

  // This and the other overrides are plain functions, not coroutines: they hand on the inner
  // object's task unawaited. That object must therefore outlive the task, which the shared
  // pointers below ensure while the adapter itself is kept.
  async::Task<Result<std::optional<ToolResult>>> admit(agent_types::Invocation invocation) override {
    return journal_->admit(std::move(invocation));
  }
  async::Task<Result<void>> dispatch(agent_types::Invocation invocation) override {
    return journal_->dispatch(std::move(invocation));
  }
  async::Task<Result<void>> finish(agent_types::Invocation invocation, ToolResult result) override {
    return journal_->finish(std::move(invocation), std::move(result));
  }
  async::Task<Result<void>> settle_abandoned(agent_types::Invocation invocation, ToolResult own) override {
    return journal_->settle_abandoned(std::move(invocation), std::move(own));
  }
  async::Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(std::string invocation_id) override {
    return journal_->read_steps(std::move(invocation_id));
  }
  // The one request that goes to the approver and not to the journal.
  async::Task<Result<bool>> request_approval(agent_types::Invocation invocation, std::string reason,
                                             async::CancellationToken cancellation) override {
    return approver_->request_approval(std::move(invocation), std::move(reason), std::move(cancellation));
  }

 private:
  std::shared_ptr<DeviceJournal> journal_;
  std::shared_ptr<DeviceApprover> approver_;
};

// Takes the device for the call's cloud run: "device_busy" while another cloud run holds it. A
// run that gave the device back, or whose release is being remembered, never takes it again, and
// a call cancelled by then never takes it. Both are looked at under the owner's lock, under which
// a release decides how it remembers its run by the owner: the call's run owns the device when
// its release decides, or never will.
Result<void> take_owner(DeviceToolsState& state, const std::string& cloud_run_id,
                        const async::CancellationToken& cancellation) {
  std::lock_guard guard(state.owner_lock);
  // An empty `releasing` equals no run id, so this refuses nothing while no release is under way.
  // It comes first, so a released run is told so even when its call is also cancelled or another
  // run holds the device.
  if (state.released.contains(cloud_run_id) || state.releasing == cloud_run_id) {
    return Error::coded(run_code::kRunReleased);
  }
  // Looked at before the owner is written, so a call cancelled while it waited leaves the device
  // as it was.
  if (cancellation.is_cancelled()) return Error::coded(journal_code::kCancelled);
  // A further call of the owning run passes: with owner "r1", a call of "r1" goes on and one of
  // "r2" is refused as busy.
  if (state.owner && *state.owner != cloud_run_id) return Error::coded(run_code::kBusy);
  // Ownership belongs to the cloud run, not to this call: the delegated run does not reset it,
  // even when a later step fails.
  state.owner = cloud_run_id;
  return {};
}

std::uint64_t whole_ms(async::Duration waited) {
  // A negative span cast to unsigned would wrap to a huge number, -1 ms becoming
  // 18446744073709551615. The cast below drops any part of a millisecond.
  if (waited.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
}

// Returns no result, so the caller has no error to act on and goes on to its next step. `services`
// is only borrowed: the caller must keep it alive until the task is awaited.
async::Task<void> publish(services::RuntimeServices& services, std::string kind, std::string cloud_run_id,
                          json::Object data) {
  auto publishing = store::publish_event(services::store_jobs(services), std::move(kind), std::string(),
                                         std::move(cloud_run_id), json::Value(std::move(data)));
  co_await std::move(publishing);
}

// The package set of the call's group, built on first use.
async::Task<Result<std::shared_ptr<tools::PackageSet>>> group_package(
    std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<DeviceToolsState> state, ToolGroup group,
    const DeviceToolsProfile& profile) {
  // Built before `state` is moved away on the next line; in the other order the step journal would
  // get an empty pointer.
  PackageInputs inputs{services, std::make_shared<DeviceStepJournal>(services, state)};
  auto building = package_for(std::move(state), std::string(name(group)), profile.grant, std::move(inputs));
  co_return co_await std::move(building);
}

// Matches the exact id; null when the package does not lend the tool, which `run_checked` answers
// as not granted.
std::shared_ptr<agent_core::ports::Tool> find_tool(tools::PackageSet& set, std::string_view tool_id) {
  for (auto& tool : set.tools()) {
    if (tool->definition().id == tool_id) return tool;
  }
  return nullptr;
}

// {mode, tools}: the grant's mode word and the package's tool ids in package order.
agent_types::Grant call_grant(const DeviceToolsProfile& profile, tools::PackageSet& set) {
  json::Array ids;
  for (auto& tool : set.tools()) ids.emplace_back(tool->definition().id);
  json::Object scope;
  // The mode's numeric value indexes the name table, so the table must keep the order of the enum.
  scope.emplace("mode", tools_common::permissions::kPermissionModeNames[static_cast<std::size_t>(profile.grant.mode)]);
  scope.emplace("tools", std::move(ids));
  agent_types::Grant grant;
  grant.principal = profile.actor;
  grant.scope = std::move(scope);
  grant.revision = profile.grant.revision;
  return grant;
}

// Relies on a spec's name being the same text as its tool's id. A tool without a matching spec
// gets the general activity.
agent_types::activity::Activity call_activity(const tools::PackageSet& set, const agent_types::Invocation& call) {
  for (const auto& spec : set.specs()) {
    if (spec.name == call.tool.id) return spec.activity(call.arguments);
  }
  agent_types::activity::Activity activity;
  activity.kind = "use_device";
  return activity;
}

// Clears the entry without comparing invocation ids, which is right only while the device is held
// for a single call.
void empty_dispatched(DeviceToolsState& state) {
  std::lock_guard guard(state.dispatched_lock);
  state.dispatched.reset();
}

// `call` is a reference into the frame of `run_delegated`, which awaits this task to its end.
async::Task<Result<ToolResult>> run_checked(std::shared_ptr<services::RuntimeServices> services,
                                            std::shared_ptr<DeviceToolsState> state, DelegatedCall& call) {
  const DeviceToolsProfile& profile = *call.profile;
  const Binding binding = Binding::of(profile);
  // Checked before the owner is taken, so a call whose scope no longer holds does not claim the
  // device.
  if (auto scoped = check_scope(*state, binding, call.cancellation); !scoped) co_return std::move(scoped).error();
  if (auto owned = take_owner(*state, call.cloud_run_id, call.cancellation); !owned) {
    co_return std::move(owned).error();
  }
  {
    json::Object data;
    data.emplace("cloud_run_id", call.cloud_run_id);
    auto publishing = publish(*services, "device.owner", call.cloud_run_id, std::move(data));
    co_await std::move(publishing);
  }
  {
    json::Object data;
    data.emplace("invocation_id", call.invocation_id);
    // Time from admission to here: admitted at 1000 ms and now 1250 ms gives 250.
    data.emplace("wait_ms", whole_ms(call.clock->now() - call.admitted_at));
    auto publishing = publish(*services, "tool.resource_admitted", call.cloud_run_id, std::move(data));
    co_await std::move(publishing);
  }

  if (call.group == ToolGroup::computer) {
    ComputerCall computer{services,           state, call.cloud_run_id, call.invocation_id, call.invocation.tool.id,
                          call.invocation, call.cancellation};
    auto readying = computer_readiness(profile, std::move(computer));
    auto ready = co_await std::move(readying);
    if (!ready) co_return std::move(ready).error();
    // A result here is an earlier setup failure, already recorded through the journal, so the call
    // ends without the checks. An empty one means go on.
    if (*ready) co_return std::move(**ready);
  }

  auto building = group_package(services, state, call.group, profile);
  auto package = co_await std::move(building);
  if (!package) co_return std::move(package).error();
  std::shared_ptr<tools::PackageSet> set = std::move(*package);
  auto tool = find_tool(*set, call.invocation.tool.id);
  if (!tool) co_return Error::coded(run_code::kToolNotGranted);
  // Checked again because sharing the screen and building the package can take long, and the
  // profile may change or the call be cancelled meanwhile.
  if (auto scoped = check_scope(*state, binding, call.cancellation); !scoped) co_return std::move(scoped).error();

  auto journal = std::make_shared<DeviceJournal>(services, state, binding, call_activity(*set, call.invocation),
                                                 call.cancellation);
  auto approver = std::make_shared<DeviceApprover>(services, state, binding);
  // Filled by position, so the order must follow the fields of `CallChecks`. The package set
  // stands in twice: its tool is run and the set itself is the policy.
  CallChecks checks{std::move(tool),
                    set,
                    std::make_shared<DeviceCallJournal>(std::move(journal), std::move(approver)),
                    call_grant(profile, *set),
                    call.cancellation,
                    call.invocation,
                    call.clock,
                    call.expires_at,
                    call.cancel_requests};
  auto checking = check_before_dispatch(std::move(checks));
  auto checked = co_await std::move(checking);
  // Runs whether the checks gave a result or an error, so no finished call stays listed as
  // dispatched.
  empty_dispatched(*state);
  co_return checked;
}

}  // namespace

async::Task<Result<ToolResult>> run_delegated(std::shared_ptr<services::RuntimeServices> services,
                                              std::shared_ptr<DeviceToolsState> state, Result<DeviceHold> wait,
                                              DelegatedCall call) {
  // A failed wait ends the call before it can become owner or publish an event.
  if (!wait) co_return std::move(wait).error();
  // Held to the end of the run, whatever ends it.
  DeviceHold hold = std::move(*wait);
  // Awaited here, not returned as a task: `hold` and `call` live in this frame and must last until
  // the run ends.
  auto running = run_checked(std::move(services), std::move(state), call);
  co_return co_await std::move(running);
}

}  // namespace kovra::runtime::device_tools
