// The agent's Studio draft tool calls.

#include "kovra/runtime/run_host/draft_tool.hpp"

#include <functional>
#include <utility>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/drafts/draft_check.hpp"
#include "kovra/runtime/drafts/draft_preview.hpp"
#include "kovra/runtime/drafts/draft_publish.hpp"
#include "kovra/runtime/drafts/draft_tools.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/observation_images.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::PolicyDecision;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
using Studios = std::shared_ptr<studios::StudioService>;
using Spec = std::shared_ptr<const tools::ToolSpec>;

Result<ToolResult> answer(const tools::ToolSpec& spec, json::Object value) {
  return tool_result_from_value(spec.outcome(json::Value(std::move(value))));
}

// What the model reads of a draft operation that failed: its code and text, so it can tell a
// preview nobody answered from a draft changed under its publish. A failure of the state database
// stays the call's error.
Result<ToolResult> failed(const tools::ToolSpec& spec, Error error) {
  if (error.code == sqlite::kErrorCode) return error;
  return answer(spec, json::Object{{"status", "failed"}, {"code", error.code}, {"error", error.message}});
}

// The draft of the grant's workspace, found while the run is checked to act under the grant the
// call was planned under; a changed grant is the refusal the model reads.
struct Found {
  std::optional<drafts::DraftBinding> draft;
  std::optional<ToolResult> refused;
};

Task<Result<Found>> find_bound_draft(Services services, const agent_types::Invocation& call,
                                     std::optional<std::string> workspace) {
  auto finding = [run_id = call.run_id, revision = call.grant_revision,
                  workspace = std::move(workspace)](store::Store::Locked& store) -> Result<drafts::DraftBinding> {
    KOVRA_TRY_VOID(store::dispatch_authority::recheck_in_transaction(store, run_id,
                                                                     static_cast<std::uint32_t>(revision)));
    return drafts::find_draft(store.connection(), workspace);
  };
  auto found = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(finding));
  if (found) co_return Found{std::move(*found), std::nullopt};
  if (auto refused = review_refusal(found.error())) co_return Found{std::nullopt, std::move(*refused)};
  co_return std::move(found).error();
}

// The operation once its call is journaled as executing (a call carried out at once, with no
// action row); a call no longer dispatchable is the refusal the model reads.
Task<Result<ToolResult>> once_begun(Services services, const agent_types::Invocation& call,
                                    const tools::ToolSpec& spec, async::OutputGate gate,
                                    std::function<Task<Result<ToolResult>>()> act) {
  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  CallHooks hooks;
  hooks.effect = spec.effect;
  hooks.refused = review_refusal;
  hooks.act = std::move(act);
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), std::move(gate));
}

Task<Result<ToolResult>> run_check(Spec spec, Services services, Studios studios, drafts::DraftBinding draft) {
  auto checking = drafts::check_draft(std::move(studios), services, draft.project_id);
  auto checked = co_await std::move(checking);
  if (!checked) co_return failed(*spec, std::move(checked).error());
  if (auto* failed = std::get_if<drafts::DraftCheckFailed>(&*checked)) {
    co_return answer(*spec, drafts::check_result(std::move(failed->failure), false));
  }
  co_return answer(*spec, drafts::check_result(std::get<drafts::DraftCheckPassed>(std::move(*checked)).report, true));
}

Task<Result<ToolResult>> check_call(Spec spec, Services services, Studios studios, agent_types::Invocation call,
                                    agent_core::ports::ExecuteContext context, drafts::DraftBinding draft) {
  auto act = [spec, services, studios, draft = std::move(draft)]() {
    return run_check(spec, services, studios, draft);
  };
  co_return co_await once_begun(services, call, *spec, context.gate, std::move(act));
}

PolicyDecision publish_decision(const protocol::Permissions& grant) {
  switch (grant.mode) {
    case protocol::PermissionMode::read_only: return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
    case protocol::PermissionMode::supervised: return PolicyDecision::approval_required();
    case protocol::PermissionMode::scoped:
    case protocol::PermissionMode::full_access: return PolicyDecision::allowed();
  }
  return PolicyDecision::denied(std::string(text::kTaskPermissionDenied));
}

Task<Result<ToolResult>> run_publish(Spec spec, Services services, Studios studios, drafts::DraftBinding draft,
                                     std::string conversation) {
  auto publishing = drafts::publish_draft(std::move(studios), services, draft.project_id, conversation);
  auto published = co_await std::move(publishing);
  if (!published) co_return failed(*spec, std::move(published).error());
  co_return answer(*spec, drafts::publish_result(std::move(*published)));
}

Task<Result<ToolResult>> publish_call(Spec spec, Services services, Studios studios,
                                      std::shared_ptr<const protocol::Permissions> grant, agent_types::Invocation call,
                                      agent_core::ports::ExecuteContext context, drafts::DraftBinding draft) {
  const auto decision = publish_decision(*grant);
  // Refused before the project is read or anything is built.
  if (decision.kind == PolicyDecision::Kind::denied) {
    co_return agent_core::engine::rejected_result(agent_core::engine::kToolDenied, decision.reason);
  }
  auto reading = [draft](store::Store::Locked& store) { return drafts::publish_subject(store, draft); };
  auto subject = co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(reading));
  if (!subject) co_return failed(*spec, std::move(subject).error());
  const auto request = drafts::publish_approval_request(*subject, static_cast<std::uint32_t>(call.grant_revision));
  CallReview review{decision, json::Value(request), false};
  auto reviewed = co_await review_call(services, call, std::move(review), context);
  if (!reviewed) co_return std::move(reviewed).error();
  if (*reviewed) co_return std::move(**reviewed);

  auto act = [spec, services, studios, draft = std::move(draft), conversation = call.session_id]() {
    return run_publish(spec, services, studios, draft, conversation);
  };
  co_return co_await once_begun(services, call, *spec, context.gate, std::move(act));
}

Task<Result<ToolResult>> run_preview(Spec spec, Services services, Studios studios, drafts::DraftBinding draft,
                                     json::Value arguments, agent_core::ports::ExecuteContext context,
                                     bool supports_vision) {
  auto previewing = drafts::run_preview(std::move(studios), services, draft.studio_id,
                                        drafts::preview_size(arguments), context.cancellation, context.gate);
  auto preview = co_await std::move(previewing);
  if (!preview) co_return failed(*spec, std::move(preview).error());
  auto result = answer(*spec, std::move(*preview));
  if (!result) co_return std::move(result).error();
  omit_images(*result, supports_vision);
  co_return std::move(*result);
}

Task<Result<ToolResult>> preview_call(Spec spec, Services services, Studios studios, agent_types::Invocation call,
                                      agent_core::ports::ExecuteContext context, drafts::DraftBinding draft,
                                      bool supports_vision) {
  auto gate = context.gate;
  auto act = [spec, services, studios, draft = std::move(draft), arguments = call.arguments,
              context = std::move(context), supports_vision]() {
    return run_preview(spec, services, studios, draft, arguments, context, supports_vision);
  };
  co_return co_await once_begun(services, call, *spec, std::move(gate), std::move(act));
}

}  // namespace

DraftTool::DraftTool(tools::ToolSpec spec, Services services, Studios studios, protocol::Permissions grant,
                     bool supports_vision)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      services_(std::move(services)),
      studios_(std::move(studios)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))),
      supports_vision_(supports_vision) {}

agent_types::ToolDefinition DraftTool::definition() const {
  auto definition = spec_->definition();
  definition.schema = json::Object{{"type", "object"}};
  return definition;
}

Task<Result<ToolResult>> DraftTool::execute(agent_types::Invocation invocation,
                                            agent_core::ports::ExecuteContext context) {
  auto spec = spec_;
  auto services = services_;
  auto studios = studios_;
  auto grant = grant_;
  auto finding = find_bound_draft(services, invocation, grant->workspace);
  auto found = co_await std::move(finding);
  if (!found) co_return failed(*spec, std::move(found).error());
  if (found->refused) co_return std::move(*found->refused);
  auto draft = std::move(*found->draft);
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  if (spec->name == drafts::kCheckTool) {
    auto checking = check_call(spec, services, studios, std::move(invocation), std::move(context), std::move(draft));
    co_return co_await std::move(checking);
  }
  if (spec->name == drafts::kPublishTool) {
    auto publishing = publish_call(spec, services, studios, grant, std::move(invocation), std::move(context),
                                   std::move(draft));
    co_return co_await std::move(publishing);
  }
  if (spec->name == drafts::kPreviewTool) {
    auto previewing = preview_call(spec, services, studios, std::move(invocation), std::move(context),
                                   std::move(draft), supports_vision_);
    co_return co_await std::move(previewing);
  }
  co_return failed(*spec, Error::coded("studio", drafts::kUnknownTool));
}

}  // namespace kovra::runtime::run_host
