#pragma once
// The agent tools through which a conversation's model starts and steers child agents:
// agent_spawn, agent_list, agent_message and agent_stop for the conversation that starts agents,
// agent_notify for a conversation of its own that another one started. Here are what the model is
// shown for each, the name rule for agents, the listing of started agents, and the tool object the
// engine builds for one call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// the call, with its settings and grant.
struct Caller {
  engine::Agent agent;
  ports::RunRecord run;
  agent_types::settings::Settings settings;
  agent_types::Grant grant;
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

}  // namespace kovra::agent_core::agents
