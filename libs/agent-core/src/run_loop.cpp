// The frame around a run's turns: announce, watch, race the turns against cancellation, then
// close what the run leaves open and record how it ended. A run always reaches a final status once
// it was announced: a journal failure while closing is written to the log and answered, but the
// status is still recorded, so the conversation is not left busy until the next start-up.

#include "kovra/agent_core/run_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_core/run_loop_journal.hpp"
#include "kovra/agent_core/session.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::engine {

namespace {

struct EndStatus {
  std::string status;
  std::optional<std::string> code;
};

void log_failure(const RunServices& services, const std::string& run_id, const Error& failure) {
  if (services.log) services.log(run_id, failure);
}

// Waits for the task's end until `when`; true when it ended in time.
template <class T>
async::Task<bool> ended_by(async::JoinHandle<T>& handle, const async::Clock& clock, async::Instant when) {
  {
    async::detail::SleepSource timer(clock, when);
    async::detail::Wait wait;
    wait.arm(handle.source());
    wait.arm(timer);
    co_await wait.fired();
  }
  co_return handle.finished();
}

Result<void> settled(async::Joined<Result<void>> joined) {
  if (!joined.ok()) return recovery::run_panicked();
  return std::move(joined).value();
}

// The agent as work the run may abandon sees it: its journal writes pass `gate`.
Agent fenced(const Agent& agent, const async::OutputGate& gate) {
  return agent.with_journal(std::make_shared<FencedJournal>(agent.journal(), gate));
}

// The turn loop as a task of its own that owns everything it uses, raced against the run's
// cancellation with a grace of one second. A loop given up on keeps running until it notices the
// cancellation, but writes nothing more to the journal.
async::Task<Result<void>> race_turns(Agent agent, RunServices services, RunControl control,
                                     std::shared_ptr<EndClaimSlot> end_claim,
                                     std::optional<ports::RunOpening> opening) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto clock = services.dispatch.clock;
  async::OutputGate gate;
  auto turns = async::spawn(executor, run_turns(fenced(agent, gate), services.dispatch, control, std::move(end_claim),
                                                std::move(opening)));
  auto first = co_await turns.join(control.cancellation);
  if (first) co_return settled(std::move(*first));
  const bool joined = co_await ended_by(turns, *clock, async::after(clock->now(), kTurnGrace));
  if (joined) co_return settled(co_await turns.join());
  co_await gate.close_and_drain();
  co_return Error::coded("runtime_interrupted", kInterruptedBeforeJoin);
}

EndStatus end_status(bool stopped, bool cancelled, const Result<void>& outcome) {
  if (stopped) {
    if (outcome) return {"cancelled", std::nullopt};
    return {"cancelled", std::string(recovery::wait_code(outcome.error()))};
  }
  if (cancelled) return {"interrupted", "runtime_interrupted"};
  if (!outcome) return {"failed", std::string(recovery::wait_code(outcome.error()))};
  return {"completed", std::nullopt};
}

// The interrupted result of a call the run leaves open, with the receipts of its recorded steps.
async::Task<Result<void>> close_call(ports::JournalStore& journal, ports::UnresolvedInvocation open) {
  const auto& call = open.invocation;
  auto result = invocation::interrupted(open.state != "planned", call.tool.effect);
  KOVRA_CO_TRY(auto steps, co_await journal.read_steps(call.id));
  std::vector<json::Value> evidence;
  evidence.reserve(steps.size());
  for (const auto& step : steps) evidence.push_back(step.to_value());
  KOVRA_CO_TRY(auto closed, invocation::with_step_receipts(std::move(result), evidence, call.arguments));
  co_return co_await journal.finish_tool(call.id, std::move(closed));
}

// Loads the run and closes every call of it that is still open; answers the run record.
async::Task<Result<ports::RunRecord>> close_open_calls(ports::JournalStore& journal, std::string run_id) {
  KOVRA_CO_TRY(auto run, co_await journal.load_run(run_id));
  KOVRA_CO_TRY(auto unresolved, co_await journal.unresolved_invocations(run.session_id));
  for (auto& open : unresolved) {
    if (open.invocation.run_id != run_id || open.state == "finalized") continue;
    KOVRA_CO_TRY_VOID(co_await close_call(journal, std::move(open)));
  }
  co_return run;
}

// A failed cleanup hold in the journal: the tool's bookkeeping could not be written.
Result<void> bookkeeping(Result<void> written) {
  if (written) return written;
  return invocation::JournalUnavailable::error();
}

// Releases what every tool holds for the run, each under a hold in the journal that is confirmed
// once the tool answered.
async::Task<Result<void>> clean_up_tools(Agent agent, std::string run_id) {
  auto& journal = *agent.journal();
  bool unconfirmed = false;
  for (const auto& [id, tool] : agent.tools()) {
    // A hold marked and released around nothing would be two commits that change nothing, or one
    // that a crash between them leaves for good.
    if (!co_await tool->has_run_cleanup(run_id)) continue;
    auto definition = tool->definition();
    const bool processes = tool->owns_processes();
    Result<void> marked;
    if (processes) {
      marked = co_await journal.mark_process_cleanup(run_id);
    } else {
      marked = co_await journal.mark_tool_cleanup(run_id, definition);
    }
    KOVRA_CO_TRY_VOID(bookkeeping(std::move(marked)));
    auto ended = co_await tool->end_run(run_id);
    if (!ended) {
      // The hold stays: what the tool left behind is not known to be gone.
      unconfirmed = true;
      continue;
    }
    Result<void> confirmed;
    if (processes) {
      confirmed = co_await journal.confirm_process_cleanup(run_id);
    } else {
      confirmed = co_await journal.confirm_tool_cleanup(run_id, std::move(definition));
    }
    KOVRA_CO_TRY_VOID(bookkeeping(std::move(confirmed)));
  }
  if (unconfirmed) co_return Error::coded("cleanup_unconfirmed", kCleanupUnconfirmed);
  co_return co_await journal.end_run(run_id);
}

// The cleanup under the end claim and its deadline. Answers whether the cleanup is confirmed
// (false: resources may still be held), or the cleanup's journal failure.
async::Task<Result<bool>> clean_up(Agent agent, const RunServices& services, std::string run_id,
                                   std::shared_ptr<EndClaimSlot> end_claim) {
  auto claim = end_claim->take();
  if (!claim) claim.emplace(agent.locks()->claim_end(agent.cleanup_tools()));
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto& clock = *services.dispatch.clock;
  async::OutputGate gate;
  auto cleanup = async::spawn(executor, clean_up_tools(fenced(agent, gate), run_id));
  const bool ended = co_await ended_by(cleanup, clock, async::after(clock.now(), kCleanupDeadline));
  claim.reset();
  if (!ended) {
    co_await gate.close_and_drain();
    co_return false;
  }
  auto outcome = settled(co_await cleanup.join());
  if (!outcome) {
    if (invocation::JournalUnavailable::is(outcome.error())) co_return std::move(outcome).error();
    co_return false;
  }
  KOVRA_CO_TRY(const bool pending, co_await agent.journal()->resources_pending(run_id));
  co_return !pending;
}

// A run parked for review keeps its resources and waits; a helper's parent is told.
async::Task<Result<std::optional<EndStatus>>> park_for_review(ports::JournalStore& journal, std::string run_id,
                                                              const Error& parked) {
  KOVRA_CO_TRY_VOID(co_await journal.run_status(run_id, "waiting_runtime", std::string("review_required")));
  KOVRA_CO_TRY(auto run, co_await journal.load_run(run_id));
  if (run.status != "waiting_runtime") {
    co_return std::optional<EndStatus>(EndStatus{"failed", std::string(recovery::wait_code(parked))});
  }
  KOVRA_CO_TRY(auto link, co_await journal.link_of_child(run.session_id));
  if (link && link->kind == agent_types::agents::AgentKind::helper) {
    json::Value payload = json::Object();
    auto& fields = payload.as_object();
    fields.emplace("recovery", run.recovery ? run.recovery->to_value() : json::Value());
    fields.emplace("child_session", link->child_session);
    fields.emplace("name", link->name);
    fields.emplace("child_run", run_id);
    KOVRA_CO_TRY_VOID(co_await journal.append_event(link->parent_run, "agent.waiting", std::move(payload)));
  }
  co_return std::optional<EndStatus>();
}

// Everything after the turns: open calls, cleanup, the final status and the hand-overs. Answers
// the first failure met on the way, or the turns' outcome.
async::Task<Result<void>> close_run(Agent agent, RunServices services, RunControl control,
                                    std::shared_ptr<EndClaimSlot> end_claim, EndStatus end, Result<void> outcome) {
  auto& journal = *agent.journal();
  const std::string run_id = control.run_id;
  std::optional<Error> closing_failure;
  const auto fail = [&](Error failure) {
    log_failure(services, run_id, failure);
    if (!closing_failure) closing_failure.emplace(std::move(failure));
  };

  auto run = co_await close_open_calls(journal, run_id);
  if (!run) {
    // The calls may stay open; a run that would have completed is failed instead.
    if (end.status == "completed") {
      end = {"failed", std::string(recovery::wait_code(run.error()))};
    }
    fail(std::move(run).error());
  }

  auto cleaned = co_await clean_up(agent, services, run_id, std::move(end_claim));
  if (!cleaned) fail(std::move(cleaned).error());
  if (!cleaned || !*cleaned) {
    json::Value payload = json::Object{{"code", "cleanup_unconfirmed"}};
    auto appended = co_await journal.append_event(run_id, "run.cleanup_pending", std::move(payload));
    if (!appended) fail(std::move(appended).error());
  }

  auto recorded = co_await journal.run_status(run_id, end.status, end.code);
  if (!recorded) {
    fail(std::move(recorded).error());
    co_return std::move(*closing_failure);
  }
  co_await wake_parent(agent, run_id);
  if (run) {
    auto link = co_await journal.link_of_child(run->session_id);
    if (link && *link && services.drive) co_await services.drive(agent, run->session_id, std::move(**link));
  }
  if (closing_failure) co_return std::move(*closing_failure);
  co_return outcome;
}

async::Task<Result<void>> run_agent(Agent agent, RunControl control, RunServices services) {
  auto& journal = *agent.journal();
  const auto executor = co_await boost::asio::this_coro::executor;
  KOVRA_CO_TRY(auto begun, co_await agent.begin_watched(control, executor, services.dispatch.clock));
  auto end_claim = std::make_shared<EndClaimSlot>();

  Result<void> outcome = Error::coded("runtime_interrupted", kInterruptedBeforeExecution);
  if (!control.cancellation.is_cancelled()) {
    outcome = co_await race_turns(agent, services, control, end_claim, std::move(begun.opening));
  }
  begun.watcher.abort();
  agent.skill_admissions()->remove(control.run_id);

  const bool stopped = control.stop->load();
  const bool cancelled = !stopped && control.cancellation.is_cancelled();
  EndStatus end = end_status(stopped, cancelled, outcome);
  if (!stopped && !cancelled && !outcome && recovery::is_review_parked(outcome.error())) {
    KOVRA_CO_TRY(auto continued, co_await park_for_review(journal, control.run_id, outcome.error()));
    if (!continued) co_return ok();
    end = std::move(*continued);
  }
  co_return co_await close_run(std::move(agent), std::move(services), std::move(control), std::move(end_claim),
                               std::move(end), std::move(outcome));
}

}  // namespace

async::Task<void> wake_parent(Agent agent, std::string run_id) {
  auto parent = co_await agent.journal()->parent_awaiting(std::move(run_id));
  if (!parent || !*parent) co_return;
  (void)co_await agent.host()->start_run(std::move(**parent));
}

async::Task<Result<void>> Agent::run(RunControl control, const RunServices& services) const {
  return run_agent(*this, std::move(control), services);
}

}  // namespace kovra::agent_core::engine
