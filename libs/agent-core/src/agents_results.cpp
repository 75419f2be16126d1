// The two answers of the agent tools that are not listings: a refusal, and a started child as its
// parent's list shows it.

#include "kovra/agent_core/agent_tools.hpp"

#include "kovra/base/result.hpp"

namespace kovra::agent_core::agents {

ToolResult rejected(std::string_view code, std::string_view reason) {
  json::Object data;
  data["executed"] = false;
  data["code"] = code;
  data["reason"] = reason;
  ToolResult result;
  result.outcome = Outcome::rejected;
  result.data = std::move(data);
  return result;
}

ports::Task<Result<ToolResult>> started_result(Caller caller, std::string child_session) {
  auto children = co_await caller.agent.journal()->child_links(caller.run.session_id);
  if (!children) co_return std::move(children).error();
  for (const auto& child : *children) {
    if (child.link.child_session != child_session) continue;
    // The state is read back rather than assumed: the child may already have moved on.
    json::Object data;
    data["name"] = child.link.name;
    data["kind"] = child.link.kind == agent_types::agents::AgentKind::conversation ? "conversation" : "helper";
    data["status"] = ports::as_str(child.link.state);
    data["model"] = child.model;
    data["effort"] = child.effort ? json::Value(agent_types::settings::name(*child.effort)) : json::Value(nullptr);
    data["note"] = kStartedNote;
    ToolResult result;
    result.data = std::move(data);
    co_return result;
  }
  co_return Error::coded("agent_missing", kStartedMissing);
}

}  // namespace kovra::agent_core::agents
