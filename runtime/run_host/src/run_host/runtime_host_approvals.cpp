// The run host's part in a tool call's approval: the call is described (a files or process call as
// the journal will store its action, any other call generically) and put to the person through the
// approval gate, whose answer reaches the engine as a queued input. The device surfaces, the
// person's application tools and publishing ask through the gate themselves, from their own tools.

#include "host_state.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/services/approval_gate.hpp"

namespace kovra::runtime::run_host {
namespace {

RuntimeHost::Task<Result<void>> approval_question(HostPtr host, RuntimeHost::RunRecord run,
                                                  agent_types::Invocation invocation,
                                                  async::CancellationToken cancellation) {
  auto permissions = read_permissions(run.input.grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto finding = find_capability(host, *permissions, run.input.settings, invocation.tool.id);
  auto spec = co_await std::move(finding);
  if (!spec) co_return std::move(spec).error();
  const bool local = *spec && ((*spec)->family == tools::ToolFamily::Files ||
                               (*spec)->family == tools::ToolFamily::Process);
  // The person sees what a write would change; the grant's workspace is open once the run offered
  // its tools. A call whose preview fails is described generically: it will be refused.
  std::optional<json::Value> preview;
  if (local) preview = json::Value(nullptr);
  auto ends = local ? host->back_ends->built(*permissions) : nullptr;
  if (ends) {
    auto previewed = co_await write_preview(std::make_shared<const tools::ToolSpec>(**spec), ends->files,
                                            invocation.arguments);
    if (!previewed) co_return std::move(previewed).error();
    auto* value = std::get_if<json::Value>(&*previewed);
    preview = value != nullptr ? std::optional<json::Value>(std::move(*value)) : std::nullopt;
  }
  json::Object description = preview
                                 ? action_description(**spec, invocation.arguments, *permissions, *preview)
                                 : generic_description(invocation.tool, invocation.arguments, permissions->revision);
  auto requested = co_await services::request_approval(host->services, std::move(invocation),
                                                      json::Value(std::move(description)), std::move(cancellation));
  co_return requested;
}

}  // namespace

RuntimeHost::Task<Result<void>> RuntimeHost::prepare_approval(RunRecord run, agent_types::Invocation invocation,
                                                              async::CancellationToken cancellation) {
  return approval_question(state_, std::move(run), std::move(invocation), std::move(cancellation));
}

}  // namespace kovra::runtime::run_host
