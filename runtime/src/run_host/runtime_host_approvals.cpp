// The run host's part in a tool call's approval: the call is described (a files or process call as
// the journal will store its action, any other call generically) and put to the person through the
// approval gate, whose answer reaches the engine as a queued input.

#include "kovra/runtime/run_host/browser_approval.hpp"
#include "kovra/runtime/run_host/desktop_approval.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/mcp_approval.hpp"
#include "kovra/runtime/run_host/publish_tool.hpp"
#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/session/approval_gate.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_parse.hpp"

namespace kovra::runtime::run_host {
namespace {

// The person sees the batch's steps with their labels and the sites they act on; what they may
// remember is what the steps need.
std::optional<json::Object> browser_question(services::RuntimeServices& services, const agent_types::Invocation& call) {
  auto batch = tools_common::surface::parse_batch_for(call.arguments, true);
  if (!batch || !services.browser) return std::nullopt;
  const auto page = services::browser::stored_page(*services.browser, call.session_id);
  const json::Value* shown = page ? &*page : nullptr;
  json::Object request = browser_request(*batch, shown);
  ApprovalScope asked;
  asked.needs = tools_browser::surface::needs(shown, *batch);
  annotate_needs(request, asked);
  return request;
}

// The person sees the batch's steps as the screen names them and, under a supervised task, what
// each needs; the same question is journaled with the action when it runs.
agent_core::ports::Task<Result<std::optional<json::Object>>> desktop_question(
    std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant, agent_types::Invocation call) {
  using Out = std::optional<json::Object>;
  auto batch = tools_common::surface::parse_batch_for(call.arguments, false);
  if (!batch || !services->computer) co_return Out();
  auto labels = co_await services->computer->labels(call.arguments);
  if (!labels) co_return std::move(labels).error();
  json::Object request = desktop_request(&*batch, *labels);
  if (desktop_scope_needed(grant)) {
    auto needs = co_await services->computer->needs(call.arguments);
    if (!needs) co_return std::move(needs).error();
    ApprovalScope asked;
    asked.needs = std::move(*needs);
    annotate_needs(request, asked);
  }
  co_return Out(std::move(request));
}

}  // namespace

RuntimeHost::Task<Result<void>> RuntimeHost::prepare_approval(RunRecord run, agent_types::Invocation invocation,
                                                              async::CancellationToken cancellation) {
  auto permissions = read_permissions(run.input.grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto spec = capability(*permissions, run.input.settings, invocation.tool.id);
  if (!spec) co_return std::move(spec).error();
  if (*spec && (*spec)->family == tools::ToolFamily::Publish) {
    json::Value request(publish_request(invocation.arguments));
    co_return co_await session::request_approval(services_, std::move(invocation), std::move(request),
                                                 std::move(cancellation));
  }
  if (*spec && (*spec)->family == tools::ToolFamily::BrowserAction) {
    if (auto question = browser_question(*services_, invocation)) {
      co_return co_await session::request_approval(services_, std::move(invocation), json::Value(std::move(*question)),
                                                   std::move(cancellation));
    }
  }
  if (*spec && (*spec)->family == tools::ToolFamily::DesktopAction) {
    auto question = co_await desktop_question(services_, *permissions, invocation);
    if (!question) co_return std::move(question).error();
    if (*question) {
      co_return co_await session::request_approval(services_, std::move(invocation), json::Value(std::move(**question)),
                                                   std::move(cancellation));
    }
  }
  if (*spec && (*spec)->family == tools::ToolFamily::Mcp) {
    if (auto entry = catalog_entry(*services_, invocation.tool.id)) {
      json::Value request(mcp_request(*entry, (*spec)->effect, invocation.arguments, invocation.grant_revision));
      co_return co_await session::request_approval(services_, std::move(invocation), std::move(request),
                                                   std::move(cancellation));
    }
  }
  const bool local = *spec && ((*spec)->family == tools::ToolFamily::Files ||
                               (*spec)->family == tools::ToolFamily::Process);
  // The person sees what a write would change; the grant's workspace is open once the run offered
  // its tools. A call whose preview fails is described generically: it will be refused.
  std::optional<json::Value> preview;
  if (local) preview = json::Value(nullptr);
  auto ends = local ? back_ends_->built(*permissions) : nullptr;
  if (ends) {
    auto previewed = co_await write_preview(std::make_shared<const tools::ToolSpec>(**spec), ends->files,
                                            invocation.arguments);
    if (!previewed) co_return std::move(previewed).error();
    auto* value = std::get_if<json::Value>(&*previewed);
    preview = value != nullptr ? std::optional<json::Value>(std::move(*value)) : std::nullopt;
  }
  json::Object description = preview ? action_description(**spec, invocation.arguments, *permissions, *preview)
                                     : generic_description(invocation.tool, invocation.arguments, permissions->revision);
  auto requested = co_await session::request_approval(services_, std::move(invocation),
                                                      json::Value(std::move(description)), std::move(cancellation));
  co_return requested;
}

}  // namespace kovra::runtime::run_host
