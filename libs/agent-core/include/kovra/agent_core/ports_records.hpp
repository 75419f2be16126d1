#pragma once
// Records that cross the engine's ports besides the shared conversation and run types: runs as the
// journal gives them, child-agent links, queued inputs, action steps, events, notices and the
// policy's decision.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::ports {

// The recovery record of a run; an execution belongs to one generation (0 without a record).
struct RunRecovery {
  std::uint64_t generation = 0;
  std::string code;
  bool needs_confirmation = false;

  // {"generation","code","needs_confirmation"}
  json::Value to_value() const;
  bool operator==(const RunRecovery&) const = default;
};

// A run as the journal gives it.
struct RunRecord {
  std::string id;
  std::string session_id;  // the run's conversation
  std::string status;      // running, waiting_approval, waiting_runtime, waiting_user, completed, ...
  agent_types::RunInput input;
  std::optional<RunRecovery> recovery;

  bool operator==(const RunRecord&) const = default;
};

enum class AgentState : std::uint8_t { running, idle, failed, cancelled, interrupted };
inline constexpr std::array<std::string_view, 5> kAgentStateNames = {"running", "idle", "failed", "cancelled",
                                                                     "interrupted"};
inline std::span<const std::string_view> enum_names(AgentState) { return kAgentStateNames; }

// One child agent's link to the conversation that started it.
struct AgentLink {
  std::string child_session;
  std::string parent_session;
  std::string parent_run;
  std::string parent_invocation;
  std::string name;
  agent_types::agents::AgentKind kind = agent_types::agents::AgentKind::helper;
  std::uint32_t depth = 0;
  AgentState state = AgentState::running;
  json::Value scope;  // null when the child was given none
  bool report = false;
  std::optional<std::vector<std::string>> write_scope;
  bool fork = false;
  std::optional<std::string> agent;  // the other application agent doing the work

  bool operator==(const AgentLink&) const = default;
};

// The child-agent limits a host sets for a run.
struct AgentLimits {
  std::uint32_t max_depth = 0;
  std::uint32_t max_children = 0;
  bool conversations = false;  // children may be conversations of their own
  bool review = false;         // new child runs park their reviews

  bool operator==(const AgentLimits&) const = default;
};

// The mode of a message to a child agent: read when the child would finish, at its next step, or
// in place of its current work.
enum class InboxMode : std::uint8_t { follow_up, steer, interrupt };
inline constexpr std::array<std::string_view, 3> kInboxModeNames = {"follow_up", "steer", "interrupt"};
inline std::span<const std::string_view> enum_names(InboxMode) { return kInboxModeNames; }

inline std::string_view as_str(AgentState state) { return kAgentStateNames[static_cast<std::size_t>(state)]; }

// What a child agent has used so far, summed over its model calls.
struct AgentUsage {
  std::uint64_t turns = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;

  bool operator==(const AgentUsage&) const = default;
};

// The newest report one of a child's runs produced.
struct LastReport {
  std::string status;
  std::optional<std::string> error;

  bool operator==(const LastReport&) const = default;
};

// One agent a conversation started, as the journal lists it.
struct ChildAgent {
  AgentLink link;
  std::string model;  // from the settings of the child's latest run
  std::optional<agent_types::settings::ReasoningEffort> effort;
  AgentUsage usage;
  std::optional<LastReport> last_report;

  bool operator==(const ChildAgent&) const = default;
};

// Another agent of the application that a conversation may give work to.
struct OtherAgent {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const OtherAgent&) const = default;
};

// A model an agent may use, with the efforts it offers.
struct ModelChoice {
  std::string model;
  std::vector<agent_types::settings::ReasoningEffort> efforts;

  bool operator==(const ModelChoice&) const = default;
};

// A child agent made by the journal: its link, its first run, and whether this call created them.
struct SpawnedAgent {
  AgentLink link;
  RunRecord run;
  bool created = false;
};

// Another agent of the application, as a child that works for it runs.
struct ApplicationAgent {
  std::string system;
  agent_types::settings::Settings settings;
  agent_types::Grant grant;

  bool operator==(const ApplicationAgent&) const = default;
};

// Where the journal put a message to a child agent: into the child's run in progress, or into its
// inbox for a new run. An interrupt stored for a new run names the run in progress it asked to
// stop.
struct MessageDelivery {
  bool current_run = false;
  std::optional<std::string> stop_run;

  bool operator==(const MessageDelivery&) const = default;
};

// What the journal did with a notice: when the parent conversation had no run in progress to take
// it, the session in which a run must be started to read it.
struct NoticeDelivery {
  std::optional<std::string> start_parent;

  bool operator==(const NoticeDelivery&) const = default;
};

// What a resumed run's model is given again: its settings, its system text with the current grant,
// and the tools it is offered.
struct ResumeContext {
  agent_types::settings::Settings settings;
  std::string system;
  std::vector<agent_types::ToolDefinition> tools;
};

// One input queued for a running run (steer, follow_up, agent_report, model, grant, compact,
// approval, ...).
struct QueuedInput {
  std::string run_id;
  std::string id;
  std::string kind;
  json::Value payload;

  bool operator==(const QueuedInput&) const = default;
};

// What the journal answers when asked to complete a run.
struct CompletionOutcome {
  bool completed = false;            // the run was marked completed
  std::vector<QueuedInput> pending;  // else: the queued inputs that keep it going
};

// One action step that a tool journaled while carrying out a call.
struct StepRecord {
  std::uint64_t index = 0;
  std::optional<std::string> step_id;
  json::Value action;
  std::string state;                   // "dispatching" or "recorded"
  std::optional<json::Value> receipt;  // none until the step's receipt was recorded

  // The step's journal form: {"index","step_id","action","state","receipt"}, receipt null when
  // none was recorded.
  json::Value to_value() const;
  bool operator==(const StepRecord&) const = default;
};

// A tool call of a conversation whose outcome is not settled, with its journal state ("planned",
// "validated", "finalized", ...).
struct UnresolvedInvocation {
  agent_types::Invocation invocation;
  std::string state;
};

// A stored engine event.
struct EventRecord {
  std::int64_t sequence = 0;
  std::string run_id;
  std::string kind;
  json::Value payload;  // an object, or null
};

// An entry appended to a conversation's transcript.
struct TranscriptEntry {
  std::string session_id;
  std::optional<std::string> run_id;
  agent_types::context::Message message;
};

// One of the person's original requests in a conversation.
struct RequestSource {
  std::string run_id;
  agent_types::context::Message message;
  std::int64_t sequence = 0;
};

struct RequestSourcePage {
  std::vector<RequestSource> entries;  // newest first
  std::optional<std::int64_t> next;    // cursor of the next page
};

// Which selectors of the conversation read tool the journal supports.
struct HistorySupport {
  bool after_sequence = false;
  bool action_ref = false;
};

struct HistoryMarks {
  std::int64_t latest_sequence = 0;
  std::optional<std::int64_t> latest_summary;
};

// A skill revision asked for by reference.
struct SkillReference {
  std::string skill_id;
  std::string content_hash;
};

// What the run host shows as a run's current activity.
struct RecoveryNotice {
  struct ModelAtWork {
    bool operator==(const ModelAtWork&) const = default;
  };
  struct Code {
    std::string code;
    bool operator==(const Code&) const = default;
  };
  // A tool call as the model streams it.
  struct ToolCall {
    std::string name;
    json::Value arguments;
    bool operator==(const ToolCall&) const = default;
  };
  // The tool call being carried out.
  struct Tool {
    agent_types::Invocation invocation;
    bool operator==(const Tool&) const = default;
  };

  std::variant<ModelAtWork, Code, ToolCall, Tool> value;

  bool operator==(const RecoveryNotice&) const = default;
};

// What a policy says about one call.
struct PolicyDecision {
  enum class Kind : std::uint8_t { allowed, approval_required, denied };
  Kind kind = Kind::allowed;
  std::string reason;  // denied only

  static PolicyDecision allowed() { return {}; }
  static PolicyDecision approval_required() { return {Kind::approval_required, {}}; }
  static PolicyDecision denied(std::string reason) { return {Kind::denied, std::move(reason)}; }
  bool operator==(const PolicyDecision&) const = default;
};

}  // namespace kovra::agent_core::ports
