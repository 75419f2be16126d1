// The runs' desktop tools: the batch's labels and approval scope, its admission and journal.

#include "kovra/runtime/run_host/desktop_surface_tool.hpp"

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/desktop_approval.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/run_host/step_context.hpp"
#include "kovra/runtime/run_host/step_outcomes.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/process_tool.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
namespace ts = tools_common::surface;

// Names each step as the run's current activity before it is sent; a step whose activity cannot
// be written is not sent.
class DeviceActivity final : public ts::ProgressReporter {
 public:
  DeviceActivity(Services services, std::string conversation, std::string run, std::vector<std::string> labels)
      : services_(std::move(services)),
        conversation_(std::move(conversation)),
        run_(std::move(run)),
        labels_(std::move(labels)) {}

  async::Task<Result<void>> report(std::size_t index, std::size_t, ts::Step step) override {
    std::string label = index < labels_.size() ? labels_[index] : ts::label_with(step, [](std::string_view) {
      return std::optional<std::string>();
    });
    auto record = [conversation = conversation_, run = run_, label = std::move(label)](store::Store::Locked& store,
                                                                                      store::EventFeed& feed) {
      return record_tool_activity(store, feed, conversation, run, "action",
                                  agent_types::activity::Activity::with_params("use_device", {}), label);
    };
    co_return co_await store::run_job(services::store_jobs(*services_), store::JobKind::transaction,
                                      std::move(record));
  }

 private:
  Services services_;
  std::string conversation_;
  std::string run_;
  std::vector<std::string> labels_;
};

std::vector<std::string> steps_own_labels(const ts::Batch& batch) {
  std::vector<std::string> out;
  for (const auto& step : batch.steps) {
    out.push_back(ts::label_with(step, [](std::string_view) { return std::optional<std::string>(); }));
  }
  return out;
}

// Only a grant that may act on the screen asks the session how the steps will be shown.
bool may_act_on_screen(const protocol::Permissions& grant) {
  return grant.desktop && grant.mode != protocol::PermissionMode::read_only;
}

// The question the batch was (or would be) put to the person, with the scope its steps run under.
struct DesktopPrepared {
  json::Value action{nullptr};
  std::shared_ptr<const ts::Scope> scope;
  std::vector<std::string> labels;
  bool covered = false;  // remembered approvals cover every need of the batch
};

Task<Result<DesktopPrepared>> prepare_desktop(Services services, std::shared_ptr<tools::ComputerSession> computer,
                               const protocol::Permissions& grant, const agent_types::Invocation& call,
                               bool observation) {
  DesktopPrepared out;
  if (observation) {
    out.action = json::Value(desktop_request(nullptr, {}));
    co_return out;
  }
  auto batch = ts::parse_batch_for(call.arguments, false);
  if (!batch) co_return std::move(batch).error();
  if (may_act_on_screen(grant)) {
    auto labels = co_await computer->labels(call.arguments);
    if (!labels) co_return std::move(labels).error();
    out.labels = std::move(*labels);
  } else {
    out.labels = steps_own_labels(*batch);
  }
  json::Object request = desktop_request(&*batch, out.labels);
  request["grant_revision"] = call.grant_revision;
  if (desktop_scope_needed(grant)) {
    auto needs = co_await computer->needs(call.arguments);
    if (!needs) co_return std::move(needs).error();
    auto scope = co_await batch_scope(services, call.session_id, call.run_id, std::move(*needs));
    if (!scope) co_return std::move(scope).error();
    annotate_needs(request, *scope);
    out.scope = std::make_shared<const ts::Approved>(scope->approved());
    out.covered = scope->covered;
  }
  out.action = json::Value(std::move(request));
  co_return out;
}

void log_computer_failure(std::string_view tool, const Error& error) {
  json::Object fields{{"event", "computer tool call failed"}, {"tool", tool}, {"error", error.message}};
  if (error.params && !error.params->empty()) fields["detail"] = json::Value(*error.params);
  logging::event(logging::Level::warn, std::move(fields));
}

// What the act of an admitted desktop call needs.
struct DesktopAct {
  std::shared_ptr<const tools::ToolSpec> spec;
  std::shared_ptr<tools::ComputerSession> computer;
  Services services;
  agent_types::Invocation call;
  std::shared_ptr<StepContext> steps;
  std::vector<std::string> labels;
  std::shared_ptr<const ts::Scope> scope;
  async::CancellationToken token;
};

// The observation, or the batch with each step journaled, read as the call's outcome; a failure
// the outcome cannot read is logged and fails the call.
Task<Result<ToolResult>> act_on_desktop(DesktopAct act) {
  const auto& call = act.call;
  const bool observation = act.spec->family == tools::ToolFamily::DesktopObserve;
  std::optional<Result<json::Value>> answer;  // each branch below gives it
  if (observation) {
    answer.emplace(co_await act.computer->observe(call.run_id, call.arguments));
  } else {
    tools::StepHooks hooks;
    hooks.journal = act.steps;
    hooks.progress = std::make_shared<DeviceActivity>(act.services, call.session_id, call.run_id, act.labels);
    hooks.scope = act.scope;
    kovra::runtime::services::NativeOperation::Running operation(act.services->native_operation, act.token,
                                                                  call.run_id);
    answer.emplace(co_await act.computer->act_with(call.run_id, call.arguments, operation.token(), call.id,
                                                   std::move(hooks)));
  }
  auto record = failure_outcome(*act.spec, observation, "desktop", std::move(*answer));
  if (!record) log_computer_failure(act.spec->name, record.error());
  co_return record;
}

Task<Result<ToolResult>> run_desktop_call(std::shared_ptr<const tools::ToolSpec> spec,
                                          std::shared_ptr<tools::ComputerSession> computer,
                                          std::shared_ptr<SurfaceClaim> surfaces, Services services,
                                          std::shared_ptr<const protocol::Permissions> grant,
                                          agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  auto token = context.cancellation;
  if (auto invalid = spec->validate(call.arguments)) co_return std::move(*invalid);
  if (token.is_cancelled()) {
    co_return Error::coded("cancelled_before_dispatch", tools::kCancelledBeforeDispatch);
  }
  if (!computer) co_return Error::coded("executor_unavailable", tools::text::kExecutorUnavailable);
  const bool observation = spec->family == tools::ToolFamily::DesktopObserve;
  auto prepared = co_await prepare_desktop(services, computer, *grant, call, observation);
  if (!prepared) {
    // A batch the step language refuses is the model's to mend, not the end of the run.
    if (auto refused = agent_core::invocation::RejectedBeforeDispatch::from(prepared.error())) {
      co_return refused->result();
    }
    co_return std::move(prepared).error();
  }
  // The person answers before the screen is claimed: a question may wait a long time.
  CallReview review{desktop_decision(*grant, observation), prepared->action, prepared->covered};
  auto reviewed = co_await review_call(services, call, std::move(review), context);
  if (!reviewed) co_return std::move(reviewed).error();
  if (*reviewed) co_return std::move(**reviewed);
  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  auto steps = std::make_shared<StepContext>(services, ids, std::move(prepared->action), call.grant_revision, token,
                                             true, observation);
  tools::SurfaceOwner claimant{call.session_id, call.run_id, call.grant_revision};
  auto hold = co_await surfaces->claim(std::move(claimant));
  DesktopAct act{spec, computer, services, std::move(call), steps, std::move(prepared->labels),
                 std::move(prepared->scope), token};
  CallHooks hooks;
  hooks.admit = [steps] { return steps->admit(); };
  hooks.refused = step_refusal;
  hooks.act = [act = std::move(act)] { return act_on_desktop(act); };
  hooks.settle = [steps](ToolResult result) { return steps->record_outcome(std::move(result)); };
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), context.gate);
}

// A call the grant denies is refused before it is journaled, and before the screen is asked for.
Task<Result<std::optional<ToolResult>>> refuse_denied(std::shared_ptr<const protocol::Permissions> grant,
                                                       bool observation) {
  using Out = std::optional<ToolResult>;
  const auto decided = desktop_decision(*grant, observation);
  if (decided.kind != agent_core::ports::PolicyDecision::Kind::denied) co_return Out();
  co_return Out(agent_core::engine::rejected_result(agent_core::engine::kToolDenied, decided.reason));
}

}  // namespace

DesktopSurfaceTool::DesktopSurfaceTool(tools::ToolSpec spec, std::shared_ptr<tools::ComputerSession> computer,
                                       std::shared_ptr<SurfaceClaim> surfaces, Services services,
                                       protocol::Permissions grant)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      computer_(std::move(computer)),
      surfaces_(std::move(surfaces)),
      services_(std::move(services)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

Task<Result<ToolResult>> DesktopSurfaceTool::execute(agent_types::Invocation invocation,
                                                     agent_core::ports::ExecuteContext context) {
  return run_desktop_call(spec_, computer_, surfaces_, services_, grant_, std::move(invocation), std::move(context));
}

Task<Result<std::optional<ToolResult>>> DesktopSurfaceTool::preflight(agent_types::Invocation) {
  return refuse_denied(grant_, spec_->family == tools::ToolFamily::DesktopObserve);
}

Task<Result<void>> DesktopSurfaceTool::end_run(std::string run_id) {
  return release_surfaces(surfaces_, std::move(run_id));
}

}  // namespace kovra::runtime::run_host
