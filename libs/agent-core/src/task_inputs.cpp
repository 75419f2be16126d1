/*
 * Brings inputs queued in the journal into a run: new model settings, new grants and steers. Each
 * kind is taken out of the queue only when the pending set names it, and then changes the caller's
 * settings and grant in place while the host is told of the old and the new value. A child session
 * also follows its parent: a grant pending there is narrowed for the child, queued as the child's
 * own input and applied by the same path. Refusals of an agent travel as ordinary errors and can
 * be turned back into their code and reason.
 */
#include "kovra/agent_core/task_inputs.hpp"

#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/failure.hpp"

namespace kovra::agent_core::engine {

using agent_types::Grant;
using agent_types::settings::Settings;

// The code becomes the error's code and the reason a field of its own, which is where
// as_agent_refusal looks for it.
Error agent_refusal(const agent_types::agents::AgentRefusal& refusal) {
  json::Object fields;
  fields.emplace("reason", refusal.reason);
  return failure::make(kAgentRefusal, refusal.code, agent_types::agents::to_string(refusal), std::move(fields));
}

Error agent_refusal(std::string_view code, std::string_view reason) {
  return agent_refusal({std::string(code), std::string(reason)});
}

// Gives nothing for any other kind of error. A reason that is missing or not a string leaves the
// reason empty, and the code is still returned.
std::optional<agent_types::agents::AgentRefusal> as_agent_refusal(const Error& error) {
  if (!failure::is(error, kAgentRefusal)) return std::nullopt;
  agent_types::agents::AgentRefusal out{error.code, {}};
  if (const json::Value* reason = failure::field(error, "reason"); reason != nullptr && reason->is_string()) {
    out.reason = reason->get_string();
  }
  return out;
}

namespace {

// The run's pending inputs of `kind`, taken out of the queue; nothing when none waited.
async::Task<Result<std::vector<ports::QueuedInput>>> take_if_pending(ports::JournalStore& journal,
                                                                     const ports::RunRecord& run,
                                                                     const ports::PendingInputs& pending,
                                                                     std::string kind) {
  if (!pending.has(kind)) co_return std::vector<ports::QueuedInput>();
  co_return co_await journal.take_queued_inputs(run.id, std::move(kind));
}

async::Task<Result<ports::PendingInputs>> looked_up(ports::JournalStore& journal, const ports::RunRecord& run,
                                                    std::optional<ports::PendingInputs> pending) {
  // A pending set the caller already holds saves a second read of the journal.
  if (pending) co_return std::move(*pending);
  co_return co_await journal.pending_inputs(run.id);
}

}  // namespace

// Both kinds are taken before either is applied, and models go before grants. The result is true
// when at least one input was taken. An error stops the loop, and what was applied before it stays
// in `settings` and `grant`.
async::Task<Result<bool>> apply_task_inputs(const Agent& agent, const ports::RunRecord& run, Settings& settings,
                                            Grant& grant, std::optional<ports::PendingInputs> known) {
  auto& journal = *agent.journal();
  KOVRA_CO_TRY(const auto pending, co_await looked_up(journal, run, std::move(known)));
  auto models = co_await take_if_pending(journal, run, pending, "model");
  if (!models) co_return std::move(models).error();
  auto grants = co_await take_if_pending(journal, run, pending, "grant");
  if (!grants) co_return std::move(grants).error();

  for (const ports::QueuedInput& input : *models) {
    auto next = Settings::from_value(input.payload);
    if (!next) co_return std::move(next).error();
    // Parsed and validated before the exchange, so settings that fail either step do not replace
    // the current ones.
    if (auto valid = next->validate(); !valid) co_return std::move(valid).error();
    Settings previous = std::exchange(settings, *next);
    auto handed = co_await agent.host()->hand_over_model(run, std::move(previous), settings);
    if (!handed) co_return std::move(handed).error();
  }
  for (const ports::QueuedInput& input : *grants) {
    auto next = Grant::from_value(input.payload);
    if (!next) co_return std::move(next).error();
    // A queued grant may only move the same principal's grant one revision forward.
    if (next->principal != grant.principal || next->revision != grant.revision + 1) {
      co_return Error::coded("invalid_grant_transition", kInvalidGrantTransition);
    }
    Grant previous = std::exchange(grant, *next);
    auto changed = co_await agent.host()->grant_changed(run, std::move(previous), grant);
    if (!changed) co_return std::move(changed).error();
  }
  co_return !models->empty() || !grants->empty();
}

// Steers are taken from the queue here, but only whether there were any matters to the result. The
// pending set is handed on, so apply_task_inputs need not look it up again.
async::Task<Result<bool>> check_task_inputs(const Agent& agent, const ports::RunRecord& run, Settings& settings,
                                            Grant& grant, std::optional<ports::PendingInputs> known) {
  auto& journal = *agent.journal();
  KOVRA_CO_TRY(auto pending, co_await looked_up(journal, run, std::move(known)));
  auto steers = co_await take_if_pending(journal, run, pending, "steer");
  if (!steers) co_return std::move(steers).error();
  auto applied = co_await apply_task_inputs(agent, run, settings, grant, std::move(pending));
  if (!applied) co_return applied;
  co_return !steers->empty() || *applied;
}

// Yields `changed` only when the child's scope differs from what the parent's pending grant now
// allows. A session without a parent link, a conversation link or a parent with no pending grant
// leaves everything as it is.
async::Task<Result<InheritedGrant>> check_inherited_grant(const Agent& agent, const ports::RunRecord& run,
                                                          const agent_types::Invocation& invocation,
                                                          Settings& settings, Grant& grant) {
  auto& journal = *agent.journal();
  auto link = co_await journal.link_of_child(run.session_id);
  if (!link) co_return std::move(link).error();
  if (!*link || (*link)->kind == agent_types::agents::AgentKind::conversation) co_return InheritedGrant::unchanged;

  auto pending = co_await journal.pending_grant((*link)->parent_session);
  if (!pending) co_return std::move(pending).error();
  if (!*pending) co_return InheritedGrant::unchanged;

  Grant inherited;
  // Without a named agent the parent's pending grant is narrowed to the link's scope. With one,
  // the host first works out the agent's grant from the parent's latest run, and narrowing follows
  // only if the link has a scope.
  if (!(*link)->agent) {
    auto narrowed = co_await agent.policy()->narrow_grant(**pending, (*link)->scope);
    if (!narrowed) co_return std::move(narrowed).error();
    inherited = std::move(*narrowed);
  } else {
    auto parent_run = co_await journal.latest_run((*link)->parent_session);
    if (!parent_run) co_return std::move(parent_run).error();
    if (!*parent_run) co_return InheritedGrant::unchanged;
    auto given = co_await agent.host()->agent_grant(**parent_run, (*pending)->to_value(), *(*link)->agent);
    if (!given) co_return std::move(given).error();
    if (!*given) {
      const agent_types::agents::AgentRefusal refusal{std::string(kAgentNotAvailable),
                                                      std::string(kAgentNotAvailableReason)};
      co_return agent_refusal(refusal);
    }
    if ((*link)->scope.is_null()) {
      inherited = std::move(**given);
    } else {
      auto narrowed = co_await agent.policy()->narrow_grant(**given, (*link)->scope);
      if (!narrowed) co_return std::move(narrowed).error();
      inherited = std::move(*narrowed);
    }
  }

  // A change of scope may be inherited, a change of principal may not.
  if (inherited.principal != grant.principal) {
    co_return Error::coded(kAgentGrantInvalid);
  }
  // JSON equality: members compared as maps, an integer never equal to a float.
  if (inherited.scope == grant.scope) co_return InheritedGrant::unchanged;

  json::Object payload;
  // One revision on and the same principal, as apply_task_inputs demands of a queued grant. The
  // parent's own revision plays no part.
  payload.emplace("revision", grant.revision + 1);
  payload.emplace("principal", grant.principal);
  payload.emplace("scope", inherited.scope);
  ports::QueuedInput input{run.id, invocation.id + ":grant", "grant", json::Value(std::move(payload))};
  auto queued = co_await journal.queue_input(std::move(input));
  if (!queued) co_return std::move(queued).error();
  // No pending set is passed, since one read earlier would lack the grant just queued. Other model
  // and grant inputs waiting for the run are applied in the same call.
  auto applied = co_await apply_task_inputs(agent, run, settings, grant);
  if (!applied) co_return std::move(applied).error();
  co_return InheritedGrant::changed;
}

}  // namespace kovra::agent_core::engine
