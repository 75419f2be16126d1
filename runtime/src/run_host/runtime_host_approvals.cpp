// The run host's part in a tool call's approval: the call is described (a files or process call as
// the journal will store its action, any other call generically) and put to the person through the
// approval gate, whose answer reaches the engine as a queued input.

#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/session/approval_gate.hpp"

namespace kovra::runtime::run_host {
namespace {

std::string_view effect_word(agent_types::Effect effect) {
  switch (effect) {
    case agent_types::Effect::read: return "read";
    case agent_types::Effect::write: return "write";
    default: return "unknown";
  }
}

// Any call that is not the runtime's own files or process call, as the person is shown it.
json::Object generic_description(const agent_types::ToolDefinition& tool, const json::Value& arguments,
                                 std::uint32_t grant_revision) {
  json::Object out;
  out["effect"] = effect_word(tool.effect);
  out["driver"] = "tool";
  out["kind"] = tool.id;
  out["target_label"] = tool.id;
  out["arguments"] = arguments;
  out["value"] = json::to_pretty_string(arguments);
  out["grant_revision"] = grant_revision;
  return out;
}

}  // namespace

RuntimeHost::Task<Result<void>> RuntimeHost::prepare_approval(RunRecord run, agent_types::Invocation invocation,
                                                              async::CancellationToken cancellation) {
  auto permissions = read_permissions(run.input.grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto spec = capability(*permissions, run.input.settings, invocation.tool.id);
  if (!spec) co_return std::move(spec).error();
  const bool local = *spec && ((*spec)->family == tools::ToolFamily::Files ||
                               (*spec)->family == tools::ToolFamily::Process);
  json::Object description = local ? action_description(**spec, invocation.arguments, *permissions)
                                   : generic_description(invocation.tool, invocation.arguments, permissions->revision);
  auto requested = co_await session::request_approval(services_, std::move(invocation),
                                                      json::Value(std::move(description)), std::move(cancellation));
  co_return requested;
}

}  // namespace kovra::runtime::run_host
