#pragma once
// The agent tools through which a conversation's model starts and steers child agents:
// agent_spawn, agent_list, agent_message and agent_stop for the conversation that starts agents,
// agent_notify for a conversation of its own that another one started. Here are what the model is
// shown for each, the name rule for agents, the listing of started agents, and the tool object the
// engine builds for one call.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_records.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"

namespace kovra::agent_core::agents {

inline constexpr std::string_view kSpawnName = "agent_spawn";
inline constexpr std::string_view kListName = "agent_list";
inline constexpr std::string_view kMessageName = "agent_message";
inline constexpr std::string_view kStopName = "agent_stop";
inline constexpr std::string_view kNotifyName = "agent_notify";

// The four tools of a conversation that starts agents, in the order offered: agent_spawn,
// agent_list, agent_message, agent_stop. Built afresh on each call.
std::vector<agent_types::ToolDefinition> definitions();
agent_types::ToolDefinition notify_definition();

// 1 to 48 bytes of ASCII letters, digits, '-' and '_', starting with a letter or digit.
bool valid_name(std::string_view name);

// The kind a spawn asks for: a missing or non-text `kind` means a helper; nothing for a text that
// names no kind.
std::optional<agent_types::agents::AgentKind> parse_kind(const json::Value* kind);

// The session id of the child an invocation spawns: a UUID-shaped text derived from the
// invocation id alone, so a repeated spawn names the same child.
std::string child_session(std::string_view invocation_id);

// The calling agent's side of an agent tool call: the engine's shared ports and the run that made
// the call, with its settings and grant, and what executes the runs of the children it starts.
struct Caller {
  engine::Agent agent;
  ports::RunRecord run;
  agent_types::settings::Settings settings;
  agent_types::Grant grant;
  RunExecutor execute;
};

// What agent_list shows of one started agent.
json::Value summary(const ports::ChildAgent& child);

// The agent_list body: the started agents, what a new one inherits, the limits, and on request
// the other agents of the application and the models an agent may use. A failing port call fails
// the call with its error; nothing partial is returned.
ports::Task<Result<ToolResult>> list_agents(Caller caller, json::Value arguments);

// The refusal every agent tool answers when it declines a call: outcome rejected, data
// {executed: false, code, reason} and nothing else.
ToolResult rejected(std::string_view code, std::string_view reason);

// What a spawn answers once its child exists: the child as the caller's current list shows it.
// A child missing from that list fails the call.
ports::Task<Result<ToolResult>> started_result(Caller caller, std::string child_session);

// The agent_spawn body: checks the arguments, derives the child's settings, grant, write scope
// and opening message from the caller's, and hands the creation to a task of its own. A refusal
// is a rejected result; a failing port call fails the call. Idempotent per invocation.
ports::Task<Result<ToolResult>> start_agent(Caller caller, agent_types::Invocation invocation);

// The agent_message, agent_stop and agent_notify bodies.
ports::Task<Result<ToolResult>> send_message(Caller caller, agent_types::Invocation invocation);
ports::Task<Result<ToolResult>> stop_agents(Caller caller, agent_types::Invocation invocation);
ports::Task<Result<ToolResult>> notify_parent(Caller caller, agent_types::Invocation invocation);
// What a reconciled agent_stop answers: whether the agents were stopped is not known.
ToolResult stop_uncertain();

// The tool object of one agent tool call.
class AgentTools final : public ports::Tool {
 public:
  AgentTools(Caller caller, std::string name) : caller_(std::move(caller)), name_(std::move(name)) {}

  agent_types::ToolDefinition definition() const override;
  ports::Task<Result<ToolResult>> execute(agent_types::Invocation invocation, ports::ExecuteContext context) override;
  ports::Task<Result<ToolResult>> reconcile(agent_types::Invocation invocation) override;

 private:
  Caller caller_;
  std::string name_;
};

inline constexpr std::string_view kStartedNote =
    "The agent works in the background. Its report arrives as a message when it ends.";
inline constexpr std::string_view kStartedMissing = "The started agent is missing from its parent's list";
inline constexpr std::string_view kInvalidNameText =
    "name: 1 to 48 letters, digits, '-' or '_', starting with a letter or digit.";
// A task or message text holds at most this many characters, as the two refusal texts below say.
inline constexpr std::size_t kMaxTextChars = 32000;
inline constexpr std::string_view kInvalidTaskText = "task: 1 to 32,000 characters.";
inline constexpr std::string_view kInvalidKindText = "kind: helper or conversation.";
inline constexpr std::string_view kForkForOtherAgentText =
    "A fork copies this conversation for an agent like you; work for another agent starts from its task.";
inline constexpr std::string_view kOtherAgentModelText = "Another agent runs with its own model and effort.";
inline constexpr std::string_view kNoConversationsText =
    "This application does not start conversations of their own; start a helper.";
inline constexpr std::string_view kEffortUnsupported = "agent_effort_unsupported";
inline constexpr std::string_view kAgentNotAvailableText = "This conversation may not give work to that agent.";
inline constexpr std::string_view kScopeRejected = "agent_scope_rejected";
inline constexpr std::string_view kAgentGrantInvalid = "agent_grant_invalid";
inline constexpr std::string_view kSamePrincipalText = "An agent acts for the same principal as its parent.";
inline constexpr std::string_view kInvalidTextText = "text: 1 to 32,000 characters.";
inline constexpr std::string_view kInvalidModeText = "mode: follow_up, steer or interrupt.";
inline constexpr std::string_view kAgentNotFoundText = "No agent of this conversation has that name.";
inline constexpr std::string_view kHelperReportText = "report: only for a conversation; a helper always reports.";
inline constexpr std::string_view kMessageNote =
    "The agent's report arrives as a message when the work this message is part of ends.";
inline constexpr std::string_view kStopNote = "A stopped agent sends no report.";
inline constexpr std::string_view kRunEndText =
    "Reporting is on: the last message of this run also reaches that conversation by itself.";
inline constexpr std::string_view kStopUncertainText =
    "Whether the agents were stopped is not known; agent_list shows their state.";
inline constexpr std::string_view kNotStartedText = "No agent was started by this call.";

}  // namespace kovra::agent_core::agents
