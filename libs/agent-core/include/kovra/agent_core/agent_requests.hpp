#pragma once
// The records that carry an agent tool call's work to the journal: a child to create, a message to
// a child, and a notice from a child conversation to the one that started it. Plain values, built
// once by the agent tools and moved into the task or journal call that consumes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports_records.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json.hpp"

namespace kovra::agent_core::agents {

struct SpawnRequest {
  std::string parent_run;
  std::string parent_invocation;  // the journal keys the child's link by it
  std::string name;
  agent_types::agents::AgentKind kind = agent_types::agents::AgentKind::helper;
  bool fork = false;    // the child starts with a copy of the parent conversation
  bool report = false;  // a conversation of its own reports the end of each run
  std::optional<std::string> agent;
  json::Value scope;  // what the child's grant was narrowed by; null when nothing
  std::vector<std::string> write_scope;
  std::uint32_t max_depth = 0;
  std::uint32_t max_children = 0;
  agent_types::RunInput input;  // the child's first run, in the child's session

  bool operator==(const SpawnRequest&) const = default;
};

struct MessageRequest {
  std::string invocation;  // the journal keys the message by it
  std::string child_session;
  std::string text;
  ports::InboxMode mode = ports::InboxMode::follow_up;
  std::uint32_t max_children = 0;  // applies when the message starts a new run

  bool operator==(const MessageRequest&) const = default;
};

struct NoticeRequest {
  std::string invocation;  // the journal keys the notice by it
  std::string run;
  std::string text;

  bool operator==(const NoticeRequest&) const = default;
};

}  // namespace kovra::agent_core::agents
