// The tool object of one agent tool call: it carries the caller's context to the body of the
// called tool, and settles a call whose outcome was lost.

#include "kovra/agent_core/agent_tools.hpp"

namespace kovra::agent_core::agents {

ports::Task<Result<ToolResult>> AgentTools::execute(agent_types::Invocation invocation, ports::ExecuteContext) {
  // No agent tool consults the call's cancellation: the work of an accepted call runs in tasks of
  // its own and ends on its own.
  Caller caller = caller_;
  if (name_ == kStopName) co_return co_await stop_agents(std::move(caller), std::move(invocation));
  if (name_ == kSpawnName) co_return co_await start_agent(std::move(caller), std::move(invocation));
  if (name_ == kNotifyName) co_return co_await notify_parent(std::move(caller), std::move(invocation));
  if (name_ == kMessageName) co_return co_await send_message(std::move(caller), std::move(invocation));
  co_return co_await list_agents(std::move(caller), std::move(invocation.arguments));
}

ports::Task<Result<ToolResult>> AgentTools::reconcile(agent_types::Invocation invocation) {
  Caller caller = caller_;
  if (name_ == kStopName) co_return stop_uncertain();
  if (name_ == kListName) co_return co_await list_agents(std::move(caller), std::move(invocation.arguments));
  // Messages and notices are keyed by the invocation in the journal, so running them again is safe.
  if (name_ == kNotifyName || name_ == kMessageName) co_return co_await execute(std::move(invocation), {});
  auto link = co_await caller.agent.journal()->link_of_invocation(invocation.id);
  if (!link) co_return std::move(link).error();
  if (!*link) co_return rejected("agent_not_started", kNotStartedText);
  co_return co_await started_result(std::move(caller), (*link)->child_session);
}

}  // namespace kovra::agent_core::agents

namespace kovra::agent_core::engine {

namespace {

// The agent tools' names, told apart by their length first.
bool names_agent_tool(std::string_view name) {
  switch (name.size()) {
    case 10:
      return name == agents::kListName || name == agents::kStopName;
    case 11:
      return name == agents::kSpawnName;
    case 12:
      return name == agents::kNotifyName;
    case 13:
      return name == agents::kMessageName;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<ports::Tool> Agent::runtime_tool(const RunServices& services, ports::RunRecord run, Settings settings,
                                                 Grant grant, std::string_view name) const {
  if (!names_agent_tool(name)) return nullptr;
  agents::Caller caller{*this, std::move(run), std::move(settings), std::move(grant), agents::run_loop(services)};
  return std::make_shared<agents::AgentTools>(std::move(caller), std::string(name));
}

}  // namespace kovra::agent_core::engine
