// The agent_spawn body: argument checks in their fixed order, the child's settings, grant, write
// scope and opening message derived from the caller's, and the creation handed to the spawn task.

#include <algorithm>
#include <variant>

#include "agent_arguments.hpp"
#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;
using agent_types::settings::ReasoningEffort;
using agent_types::settings::Settings;

// Counted in Unicode scalars, not bytes, and inclusive: a task of 32000 two-byte letters passes
// although it takes 64000 bytes, while 32001 letters are refused.
constexpr std::size_t kMaxTaskChars = 32000;

// Turns the position in the name table into the enum value, so the table and ReasoningEffort must
// keep the same order. The match is exact, including case.
std::optional<ReasoningEffort> effort_named(std::string_view name) {
  const auto names = agent_types::settings::kReasoningEffortNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

// The child's settings and, for the work of another agent, that agent; or the refusal.
struct ChildSettings {
  Settings settings;
  // Set only by settings_for_agent. When present, it also supplies the child's system text and the
  // second grant passed to child_grant.
  std::optional<ports::ApplicationAgent> other;
};
using SettingsOrRefusal = std::variant<ChildSettings, ToolResult>;

// Keeps two kinds of failure apart: a host error ends the call as an Error, while an agent that is
// missing or has invalid settings becomes a refusal the calling model can read.
ports::Task<Result<SettingsOrRefusal>> settings_for_agent(const Caller& caller, std::string agent) {
  auto other = co_await caller.agent.host()->application_agent(caller.run, caller.grant, std::move(agent));
  if (!other) co_return std::move(other).error();
  if (!*other) co_return SettingsOrRefusal(rejected("agent_not_available", kAgentNotAvailableText));
  if (auto valid = (*other)->settings.validate(); !valid) {
    co_return SettingsOrRefusal(rejected(ports::kAgentModelUnavailable, valid.error().message));
  }
  // Braced initialisers are evaluated left to right, so the settings are copied before the whole
  // agent is moved. Swapping the two members would read from a moved-from object.
  ChildSettings out{(*other)->settings, std::move(**other)};
  co_return SettingsOrRefusal(std::move(out));
}

// Settings of a child like the caller, perhaps on another model or effort the host offers.
ports::Task<SettingsOrRefusal> settings_like_caller(const Caller& caller, std::optional<std::string> model,
                                                    std::optional<ReasoningEffort> effort,
                                                    std::optional<std::string> effort_text) {
  // With neither model nor effort given, the caller's settings are passed on unchanged and the
  // host is not asked for its models.
  if (!model && !effort) co_return SettingsOrRefusal(ChildSettings{caller.settings, std::nullopt});
  auto choices = co_await caller.agent.host()->provider_models(caller.run, caller.settings, caller.grant);
  if (!choices) co_return SettingsOrRefusal(rejected(ports::kAgentModelUnavailable, choices.error().message));
  const std::string candidate = model.value_or(caller.settings.model);
  const auto match = std::find_if(choices->begin(), choices->end(),
                                  [&](const ports::ModelChoice& choice) { return choice.model == candidate; });
  const bool listed = match != choices->end();
  // The caller's own model is accepted even if the host does not list it. For a caller on model A
  // and a list holding only B, asking for A or B passes this check and asking for C is refused.
  if (model && !listed && *model != caller.settings.model) {
    co_return SettingsOrRefusal(rejected(ports::kAgentModelUnavailable, candidate + " is not available to an agent."));
  }
  // An effort needs a listed model, so an unlisted model of the caller's passes the check above
  // but is refused here once an effort is named. Testing listed first also keeps the end iterator
  // from being dereferenced. The text of the effort must be set whenever the effort is, as
  // start_agent ensures.
  if (effort && (!listed || std::find(match->efforts.begin(), match->efforts.end(), *effort) == match->efforts.end())) {
    co_return SettingsOrRefusal(
        rejected(kEffortUnsupported, candidate + " does not offer the effort " + *effort_text + "."));
  }
  // The host builds the final settings from the caller's plus the two overrides; the result is
  // validated again because the list check covers only model and effort.
  auto settings = co_await caller.agent.host()->settings(caller.run, caller.settings, model, effort);
  if (!settings) co_return SettingsOrRefusal(arguments::refused(settings.error(), ports::kAgentModelUnavailable));
  if (auto valid = settings->validate(); !valid) {
    co_return SettingsOrRefusal(rejected(ports::kAgentModelUnavailable, valid.error().message));
  }
  co_return SettingsOrRefusal(ChildSettings{std::move(*settings), std::nullopt});
}

// The opening message of the child's first run.
std::string opening(const std::string& name, AgentKind kind, bool fork, const std::string& task) {
  // Fork is tested first, so a forked conversation gets the forked text, with its kind passed
  // along, and not the from_parent one. A fresh helper gets the bare task.
  if (fork) return agent_types::agents::forked(name, kind == AgentKind::conversation, task);
  if (kind == AgentKind::conversation) return agent_types::agents::from_parent(name, task);
  return task;
}

// Runs the spawn task as a task of its own and awaits it: an abandoned call still finishes the
// creation and starts the child's driver.
ports::Task<Result<ports::SpawnedAgent>> spawn_detached(Drivers drivers, std::string parent_session,
                                                        SpawnRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = async::spawn(executor, spawn_task(std::move(drivers), std::move(parent_session), std::move(request)));
  // Two layers of failure meet here: join reports whether the task itself completed, and its value
  // is the Result of the spawn, which is returned unchanged with any journal refusal inside.
  auto joined = co_await handle.join();
  if (!joined.ok()) co_return Error::coded("agent_task_failed", "The spawn task failed: " + joined.what());
  co_return std::move(joined).value();
}

}  // namespace

// Turns one tool call into a child agent, or into a refusal as a normal tool result; Errors are
// kept for failures of the host or journal. Nothing is created until spawn_detached, so every
// earlier return leaves no child behind.
ports::Task<Result<ToolResult>> start_agent(Caller caller, agent_types::Invocation invocation) {
  const json::Value& args = invocation.arguments;
  auto journal = caller.agent.journal();
  // A link of this invocation means an earlier attempt of the same call created the child.
  auto existing = co_await journal->link_of_invocation(invocation.id);
  if (!existing) co_return std::move(existing).error();
  // Checked before the arguments, so a repeated call reports the child it already has and cannot
  // be refused over limits or models that changed since.
  if (*existing) co_return co_await started_result(caller, (*existing)->child_session);

  const std::string name = arguments::text(args, "name");
  if (!valid_name(name)) co_return rejected("invalid_arguments", kInvalidNameText);
  const std::string task = arguments::text(args, "task");
  if (unicode::is_blank(task) || unicode::count_scalars(task) > kMaxTaskChars) {
    co_return rejected("invalid_arguments", kInvalidTaskText);
  }
  const auto kind = parse_kind(arguments::member(args, "kind"));
  if (!kind) co_return rejected("agent_kind_unsupported", kInvalidKindText);
  const auto* context = arguments::member(args, "context");
  // Only the exact string fork selects a fork; a missing member, another type or another string
  // means a fresh context.
  const bool fork = context != nullptr && context->is_string() && context->get_string() == "fork";
  const auto agent = arguments::optional_text(args, "agent");
  if (fork && agent) co_return rejected("agent_context_unsupported", kForkForOtherAgentText);
  // Another agent brings its own settings, so overrides are refused rather than silently ignored.
  if (!fork && agent && (arguments::member(args, "model") != nullptr || arguments::member(args, "effort") != nullptr)) {
    co_return rejected("invalid_arguments", kOtherAgentModelText);
  }

  auto limits = co_await caller.agent.host()->agent_limits(caller.run, caller.grant);
  if (!limits) co_return std::move(limits).error();
  // An empty value, unlike an error, is the host's answer that this run may not delegate at all.
  if (!*limits) co_return rejected(ports::kDelegationNotSupported, ports::kDelegationNotSupportedText);
  if (*kind == AgentKind::conversation && !(*limits)->conversations) {
    co_return rejected("agent_kind_unsupported", kNoConversationsText);
  }

  const auto model = arguments::optional_text(args, "model");
  const auto effort_text = arguments::optional_text(args, "effort");
  std::optional<ReasoningEffort> effort;
  if (effort_text) {
    // An unknown name is refused here, before the host is asked for models; whether the chosen
    // model offers the effort is checked later in settings_like_caller.
    effort = effort_named(*effort_text);
    if (!effort) co_return rejected(kEffortUnsupported, "Unknown effort.");
  }

  SettingsOrRefusal derived;
  if (agent) {
    auto found = co_await settings_for_agent(caller, *agent);
    if (!found) co_return std::move(found).error();
    derived = std::move(*found);
  } else {
    derived = co_await settings_like_caller(caller, model, effort, effort_text);
  }
  // Past this line the variant is known to hold ChildSettings, so the std::get below cannot throw.
  if (auto* refusal = std::get_if<ToolResult>(&derived)) co_return std::move(*refusal);
  auto child = std::get<ChildSettings>(std::move(derived));

  const auto* scope_member = arguments::member(args, "scope");
  // An absent scope becomes JSON null, so child_grant and the stored request both receive a
  // definite value.
  json::Value scope = scope_member == nullptr ? json::Value(nullptr) : *scope_member;
  std::optional<agent_types::Grant> other_grant;
  // Copied, not moved, and child.other stays whole because its system text is still needed when
  // the input is filled.
  if (child.other) other_grant = child.other->grant;
  auto grant = co_await child_grant(*caller.agent.policy(), caller.grant, std::move(other_grant), scope);
  if (!grant) co_return arguments::refused(grant.error(), kScopeRejected);
  // Narrowing may change what the child can do but not on whose behalf it acts: a grant for a
  // different principal is refused even when child_grant accepted it.
  if (grant->principal != caller.grant.principal) co_return rejected(kAgentGrantInvalid, kSamePrincipalText);
  // Derived from the finished grant and not from the scope argument, so it reflects what the child
  // really holds.
  auto write_scope = co_await caller.agent.policy()->write_scope(*grant);
  if (!write_scope) co_return rejected(kScopeRejected, write_scope.error().message);

  SpawnRequest request;
  request.parent_run = caller.run.id;
  request.parent_invocation = invocation.id;
  request.name = name;
  request.kind = *kind;
  request.fork = fork;
  const auto* report = arguments::member(args, "report");
  request.report = report != nullptr && report->is_bool() && report->get_bool();
  request.agent = agent;
  request.scope = std::move(scope);
  request.write_scope = std::move(*write_scope);
  // The limits travel with the request instead of being compared here; a refusal by the journal
  // comes back through as_agent_refusal below.
  request.max_depth = (*limits)->max_depth;
  request.max_children = (*limits)->max_children;
  auto& input = request.input;
  // Derived from the invocation id alone, so a second attempt at the same call names the same
  // child and the same request id, and the journal can recognise the repeat.
  input.session_id = child_session(invocation.id);
  input.request_id = input.session_id + ":1";
  input.prompt = opening(name, *kind, fork, task);
  input.settings = std::move(child.settings);
  // A child like the caller gets the system text of the caller's run; another agent keeps its own
  // instructions.
  input.system = child.other ? child.other->system : caller.run.input.system;
  input.grant = std::move(*grant);
  input.park_reviews = (*limits)->review;
  input.facts = caller.run.input.facts;

  Drivers drivers{caller.agent, caller.execute};
  auto spawned = co_await spawn_detached(std::move(drivers), caller.run.session_id, std::move(request));
  if (!spawned) {
    // Refusals the journal raises about the spawn become tool results with their code and reason;
    // other errors end the call as errors.
    if (auto refusal = engine::as_agent_refusal(spawned.error())) co_return rejected(refusal->code, refusal->reason);
    co_return std::move(spawned).error();
  }
  // The answer is built from the child session exactly as for a repeated call at the top, so both
  // attempts report in the same way.
  co_return co_await started_result(caller, spawned->link.child_session);
}

}  // namespace kovra::agent_core::agents
