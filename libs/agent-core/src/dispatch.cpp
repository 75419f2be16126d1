#include "kovra/agent_core/dispatch.hpp"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/approvals.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/invocation_worker.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/resources.hpp"
#include "kovra/agent_core/task_inputs.hpp"

namespace kovra::agent_core::engine {

using agent_types::Invocation;
using ports::PolicyDecision;

bool is_agent_tool(std::string_view id) {
  return std::find(kAgentToolNames.begin(), kAgentToolNames.end(), id) != kAgentToolNames.end();
}

ToolResult rejected_result(std::string_view code, std::string_view reason) {
  json::Object data;
  data.emplace("executed", false);
  data.emplace("code", code);
  data.emplace("reason", reason);
  ToolResult result;
  result.outcome = Outcome::rejected;
  result.data = std::move(data);
  return result;
}

async::Task<Result<PolicyDecision>> policy_decision(const Agent& agent, const Grant& grant,
                                                    const Invocation& invocation) {
  const std::string& id = invocation.tool.id;
  if (id == "tool_search" || id == "conversation_read" || id == "conversation_search") {
    co_return PolicyDecision::allowed();
  }
  if (is_agent_tool(id)) {
    const json::Object* args = invocation.arguments.if_object();
    const bool names_agent = id == "agent_spawn" && args != nullptr && args->contains("agent");
    if (!names_agent) co_return PolicyDecision::allowed();
  }
  co_return co_await agent.policy()->authorize_invocation(grant, invocation);
}

namespace {

std::uint32_t link_depth(const ports::AgentLink& link) {
  return link.kind == agent_types::agents::AgentKind::conversation ? 0 : link.depth;
}

}  // namespace

async::Task<Result<std::vector<ToolDefinition>>> run_tool_catalog(const Agent& agent, const DispatchServices& services,
                                                                  const ports::RunRecord& run,
                                                                  const Settings& settings, const Grant& grant) {
  if (!settings.supports_tools) co_return std::vector<ToolDefinition>();
  std::vector<ToolDefinition> registered;
  for (const auto& [id, tool] : agent.tools()) registered.push_back(tool->definition());
  auto offered = co_await agent.host()->capabilities(run, settings, grant, std::move(registered));
  if (!offered) co_return offered;
  std::vector<ToolDefinition> catalog = std::move(*offered);

  auto limits = co_await agent.host()->agent_limits(run, grant);
  if (!limits) co_return std::move(limits).error();
  if (*limits) {
    auto link = co_await agent.journal()->link_of_child(run.session_id);
    if (!link) co_return std::move(link).error();
    const std::uint32_t max_depth = (*limits)->max_depth;
    const bool may_start = !*link ? 0 < max_depth : (link_depth(**link) < max_depth || (*link)->fork);
    if (may_start && services.agent_definitions) {
      for (ToolDefinition& d : services.agent_definitions()) catalog.push_back(std::move(d));
    }
  }
  auto link = co_await agent.journal()->link_of_child(run.session_id);
  if (!link) co_return std::move(link).error();
  if (*link && (*link)->kind == agent_types::agents::AgentKind::conversation && services.notify_definition) {
    if (auto notify = services.notify_definition()) catalog.push_back(std::move(*notify));
  }
  co_return catalog;
}

namespace {

// The tool that serves a call: a refusal result when none does.
struct Resolved {
  std::shared_ptr<ports::Tool> tool;
  std::optional<ToolResult> refusal;
};

async::Task<Result<Resolved>> resolve_tool(const Agent& agent, const DispatchServices& services,
                                           const ports::RunRecord& run, const Invocation& invocation,
                                           const Settings& settings, const Grant& grant) {
  const std::string& id = invocation.tool.id;
  const auto& table = agent.tools();
  if (auto it = table.find(id); it != table.end()) co_return Resolved{it->second, std::nullopt};
  const auto not_registered = Resolved{nullptr, rejected_result(kToolNotRegistered, kToolNotRegisteredReason)};
  if (id == "tool_search") {
    if (!services.tool_search) co_return not_registered;
    auto catalog = co_await run_tool_catalog(agent, services, run, settings, grant);
    if (!catalog) co_return std::move(catalog).error();
    auto search = services.tool_search(std::move(*catalog), settings.context_window);
    if (!search) co_return std::move(search).error();
    if (!*search) co_return not_registered;
    co_return Resolved{std::move(*search), std::nullopt};
  }
  if (!is_agent_tool(id)) {
    auto found = co_await agent.host()->find_tool(run, settings, grant, id);
    if (!found) co_return std::move(found).error();
    if (!*found) co_return not_registered;
    co_return Resolved{std::move(*found), std::nullopt};
  }
  std::shared_ptr<ports::Tool> runtime;
  if (services.runtime_tool) {
    auto made = co_await services.runtime_tool(agent, run, settings, grant, id);
    if (!made) co_return std::move(made).error();
    runtime = std::move(*made);
  }
  if (!runtime) co_return Error::coded("unknown_runtime_tool", kUnknownRuntimeTool);
  co_return Resolved{std::move(runtime), std::nullopt};
}

// A call whose worker was given up on keeps, in the journal, what it held until that worker ends;
// then the worker's own result settles it. Nothing waits for the answer: a failure leaves the
// holds to the next start's settlement.
async::Task<void> settle_abandoned(std::shared_ptr<ports::JournalStore> journal, std::string invocation_id,
                                   ToolResult own) {
  (void)co_await journal->settle_abandoned_call(std::move(invocation_id), std::move(own));
}

// `tool.waiting` for the call: what it waits for before it may start.
async::Task<Result<void>> announce_wait(ports::JournalStore& journal, const Invocation& invocation,
                                        std::string_view reason) {
  json::Object payload;
  payload.emplace("invocation_id", invocation.id);
  payload.emplace("reason", reason);
  co_return co_await ports::emit(journal, invocation.run_id, "tool.waiting", std::move(payload));
}

async::Task<Result<ToolResult>> attach_steps(const Agent& agent, const Invocation& invocation, ToolResult result) {
  auto steps = co_await agent.journal()->read_steps(invocation.id);
  if (!steps) co_return std::move(steps).error();
  std::vector<json::Value> evidence;
  evidence.reserve(steps->size());
  for (const ports::StepRecord& step : *steps) evidence.push_back(step.to_value());
  co_return invocation::with_step_receipts(std::move(result), evidence, invocation.arguments);
}

bool cleanup_pending(const Error& error) {
  auto rejection = invocation::RejectedBeforeDispatch::from(error);
  return rejection && rejection->code == kResourceCleanupPending;
}

// State of one dispatch that outlives its steps: the held domains go back to the caller with the
// result, and the refusals for changed task inputs are marked where the dispatch makes them (a
// tool's own result may carry any code).
struct DispatchState {
  std::shared_ptr<const CallHolds> held;
  bool inputs_changed = false;
};

async::Task<Result<ToolResult>> dispatch_steps(const Agent& agent, const DispatchServices& services,
                                               const ports::RunRecord& run, const Invocation& recorded,
                                               Settings& settings, Grant& grant,
                                               async::CancellationToken cancellation, DispatchState& state) {
  auto& journal = *agent.journal();
  auto& host = *agent.host();
  const auto inputs_changed = [&state](std::string_view reason) {
    state.inputs_changed = true;
    return rejected_result(kTaskInputsChanged, reason);
  };
  const auto task_inputs_changed = [&] { return inputs_changed(kTaskInputsChangedReason); };

  // 1-2
  if (cancellation.is_cancelled()) co_return failure::run_cancelled();
  if (auto watched = co_await journal.watch_skills(run.id, cancellation); !watched)
    co_return std::move(watched).error();

  // 3
  {
    auto changed = co_await check_task_inputs(agent, run, settings, grant);
    if (!changed) co_return std::move(changed).error();
    if (*changed || recorded.grant_revision != grant.revision) co_return task_inputs_changed();
  }

  // 4
  if (!settings.supports_tools) co_return rejected_result(kToolsUnsupported, kToolsUnsupportedReason);

  // 5
  {
    auto inherited = co_await check_inherited_grant(agent, run, recorded, settings, grant);
    if (!inherited) co_return std::move(inherited).error();
    if (*inherited == InheritedGrant::changed) {
      co_return inputs_changed(kInheritedGrantChangedReason);
    }
  }

  // 6
  auto resolved = co_await resolve_tool(agent, services, run, recorded, settings, grant);
  if (!resolved) co_return std::move(resolved).error();
  if (resolved->refusal) co_return std::move(*resolved->refusal);
  const std::shared_ptr<ports::Tool> tool = std::move(resolved->tool);

  // A call to a tool that was not offered this turn is recorded with a placeholder definition
  // (empty schema, unknown effect). The tool that actually runs is judged by its own definition:
  // its schema, its policy, its resources, its deadline. Only the journal's identity of the call
  // (id, fingerprint, grant revision) stays the recorded one. A tool answered for the name whose
  // definition names another tool would be judged by the policy under a name the model never
  // called: no tool of the called name is there.
  Invocation invocation = recorded;
  invocation.tool = tool->definition();
  if (invocation.tool.id != recorded.tool.id) co_return rejected_result(kToolNotRegistered, kToolNotRegisteredReason);

  // 7
  if (auto valid = invocation::validate_arguments(invocation.tool, invocation.arguments); !valid) {
    co_return invocation::argument_rejection(valid.error());
  }

  // 8
  auto decided = co_await policy_decision(agent, grant, invocation);
  if (!decided) co_return std::move(decided).error();
  if (decided->kind == PolicyDecision::Kind::denied) co_return rejected_result(kToolDenied, decided->reason);

  // 9
  {
    auto objection = co_await tool->preflight(invocation);
    if (!objection) co_return std::move(objection).error();
    if (*objection) co_return std::move(**objection);
  }

  // 10-11
  bool approved = false;
  for (;;) {
    if (decided->kind == PolicyDecision::Kind::approval_required && !approved) {
      auto waited = co_await await_approval(agent, run, invocation, settings, grant, cancellation, services.clock);
      if (!waited) co_return std::move(waited).error();
      if (*waited) {
        state.inputs_changed = (*waited)->inputs_changed;
        co_return std::move((*waited)->result);
      }
      approved = true;
    }
    decided = co_await policy_decision(agent, grant, invocation);
    if (!decided) co_return std::move(decided).error();
    if (decided->kind == PolicyDecision::Kind::denied) co_return rejected_result(kToolDenied, decided->reason);
    if (decided->kind == PolicyDecision::Kind::approval_required && !approved) continue;
    break;
  }

  // 12
  {
    auto changed = approved ? co_await apply_task_inputs(agent, run, settings, grant)
                            : co_await check_task_inputs(agent, run, settings, grant);
    if (!changed) co_return std::move(changed).error();
    if (*changed || recorded.grant_revision != grant.revision) co_return task_inputs_changed();
  }

  // 13-16
  if (cancellation.is_cancelled()) co_return failure::run_cancelled();
  if (auto watched = co_await journal.watch_skills(run.id, cancellation); !watched)
    co_return std::move(watched).error();
  if (auto access = co_await host.check_skill_access(run, grant, cancellation); !access) {
    co_return std::move(access).error();
  }
  // Arguments are built as named values first: g++ 12 destroys aggregate temporaries of an awaited
  // call twice.
  ports::RecoveryNotice notice{ports::RecoveryNotice::Tool{invocation}};
  if (auto noticed = co_await host.recovery_notice(run, std::move(notice)); !noticed) {
    co_return std::move(noticed).error();
  }

  // 17-20. The admission and, from 19 on, the held domains are kept until the dispatch ends, and
  // past that by the worker's task and the caller (Dispatched::held). A start refused for a hold
  // that an end-of-run clean-up may be releasing waits for that clean-up, holding nothing: the
  // clean-up may need the device this call was admitted to, so the call lets go of its admission
  // too and is admitted again once the clean-up is over.
  resources::Locks& locks = *agent.locks();
  std::shared_ptr<void> admission;
  std::optional<resources::Held> held;
  bool told_cleanup = false;
  for (unsigned retries = 0;; ++retries) {
    auto admitted = co_await host.admit_resources(run, invocation, cancellation);
    if (!admitted) co_return std::move(admitted).error();
    admission = std::move(*admitted);
    // 18: the wait for busy domains is announced once, before the first claim.
    if (retries == 0 && locks.busy(invocation.tool)) {
      auto emitted = co_await announce_wait(journal, invocation, kResourceBusy);
      if (!emitted) co_return std::move(emitted).error();
    }
    auto claimed = co_await locks.claim(invocation.tool, cancellation);
    if (!claimed) co_return std::move(claimed).error();
    held = std::move(*claimed);
    const auto before = locks.end_mark();
    auto started = co_await journal.start_tool(invocation);
    if (started) break;
    if (cleanup_pending(started.error()) && retries < kStartRetries) {
      // An end claim held now, or released since the start was tried, may have covered the hold.
      const auto now = locks.end_mark();
      if (locks.end_claims() > 0 || now.released != before.released) {
        held.reset();
        admission.reset();
        if (!told_cleanup) {
          told_cleanup = true;
          auto emitted = co_await announce_wait(journal, invocation, kResourceCleanupPending);
          if (!emitted) co_return std::move(emitted).error();
        }
        if (!co_await locks.end_claims_released(now, cancellation)) co_return failure::run_cancelled();
        continue;
      }
    }
    if (auto rejection = invocation::RejectedBeforeDispatch::from(started.error())) co_return rejection->result();
    co_return std::move(started).error();
  }

  auto holds = std::make_shared<CallHolds>();
  holds->admission = std::move(admission);
  holds->domains = std::move(held);
  state.held = holds;

  // 21-22
  Result<ToolResult> outcome = ToolResult();
  if (cancellation.is_cancelled()) {
    const invocation::RejectedBeforeDispatch cancelled{
        "cancelled_before_dispatch", "The invocation was cancelled before starting its worker.", nullptr};
    outcome = cancelled.error();
  } else {
    std::shared_ptr<const void> worker_holds = holds;
    invocation::AfterAbandoned after_abandoned = [journal = agent.journal(), id = invocation.id](ToolResult own) {
      return settle_abandoned(journal, id, std::move(own));
    };
    outcome = co_await invocation::execute_under_deadline(tool, invocation, cancellation, services.clock,
                                                          std::move(worker_holds), std::move(after_abandoned));
  }

  // 23
  if (!outcome) {
    auto stand_in = invocation::from_execution_error(outcome.error(), invocation.tool.effect);
    if (!stand_in) co_return stand_in;
    outcome = std::move(stand_in);
  }

  // 24
  co_return co_await attach_steps(agent, invocation, std::move(*outcome));
}

}  // namespace

async::Task<Result<Dispatched>> dispatch_invocation(const Agent& agent, const DispatchServices& services,
                                                    const ports::RunRecord& run, const Invocation& recorded,
                                                    Settings& settings, Grant& grant,
                                                    async::CancellationToken cancellation) {
  DispatchState state;
  auto result =
      co_await dispatch_steps(agent, services, run, recorded, settings, grant, std::move(cancellation), state);
  if (!result) co_return std::move(result).error();  // the held domains are released here
  Dispatched dispatched;
  dispatched.inputs_changed = state.inputs_changed;
  dispatched.result = std::move(*result);
  dispatched.held = std::move(state.held);
  co_return dispatched;
}

}  // namespace kovra::agent_core::engine
