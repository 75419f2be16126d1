// The driver loop of one child agent, and the template of the child's next run. A pass takes the
// child's waiting messages into a new run and executes it; a child that cannot start fails its
// messages and reports to its parent, so a parent never waits on it silently.

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::Grant;
using agent_types::agents::AgentKind;

// The grant the parent conversation holds now: the grant change its latest run has queued and not
// yet applied, else that run's own task permissions (as loaded, principal "desktop"). The journal's
// `pending_grant` answers only the queued change, since the dispatch's inherited-grant check reads
// "none" as "nothing changed"; the fallback belongs here, where a child's next run takes its grant,
// or a helper whose parent is between changes could never run again.
ports::Task<Result<Grant>> parent_grant(ports::JournalStore& journal, const ports::RunRecord& parent_run) {
  auto pending = co_await journal.pending_grant(parent_run.session_id);
  if (!pending) co_return std::move(pending).error();
  Grant grant = *pending ? std::move(**pending) : parent_run.input.grant;
  co_return grant;
}

ports::Task<Result<Grant>> grant_of_next_run(const Drivers& drivers, const ports::AgentLink& link,
                                             const ports::RunRecord& latest) {
  auto& journal = *drivers.agent.journal();
  if (link.kind == AgentKind::conversation) {
    auto pending = co_await journal.pending_grant(link.child_session);
    if (!pending) co_return std::move(pending).error();
    co_return *pending ? std::move(**pending) : latest.input.grant;
  }
  if (link.agent) {
    auto parent_run = co_await journal.latest_run(link.parent_session);
    if (!parent_run) co_return std::move(parent_run).error();
    if (!*parent_run) co_return Error::coded(kGrantUnavailable, kParentRunMissing);
    auto grant = co_await parent_grant(journal, **parent_run);
    if (!grant) co_return std::move(grant).error();
    auto other = co_await drivers.agent.host()->application_agent(**parent_run, *grant, *link.agent);
    if (!other) co_return std::move(other).error();
    if (!*other) {
      co_return engine::agent_refusal({std::string(engine::kAgentNotAvailable),
                                       std::string(engine::kAgentNotAvailableReason)});
    }
    co_return co_await child_grant(*drivers.agent.policy(), std::move(*grant), (*other)->grant, link.scope);
  }
  // A parent conversation with no run left has no grant to hand on.
  auto parent_run = co_await journal.latest_run(link.parent_session);
  if (!parent_run) co_return std::move(parent_run).error();
  if (!*parent_run) co_return Error::coded(kGrantUnavailable, kParentGrantMissing);
  auto grant = co_await parent_grant(journal, **parent_run);
  if (!grant) co_return std::move(grant).error();
  co_return co_await drivers.agent.policy()->narrow_grant(std::move(*grant), link.scope);
}

// Whether the child's next run parks its reviews, as its parent's limits say; false whenever
// that cannot be learnt.
ports::Task<bool> parks_reviews(const Drivers& drivers, const std::string& parent_session) {
  auto& journal = *drivers.agent.journal();
  auto parent_run = co_await journal.latest_run(parent_session);
  if (!parent_run || !*parent_run) co_return false;
  auto current = co_await parent_grant(journal, **parent_run);
  Grant grant = current ? std::move(*current) : (*parent_run)->input.grant;
  auto limits = co_await drivers.agent.host()->agent_limits(**parent_run, std::move(grant));
  co_return limits && *limits && (*limits)->review;
}

// Fails the child's waiting messages with a report to the parent, and starts a parent without a
// run in progress to read it. Errors are dropped: the messages then stay pending and are taken
// up again at the next drive or start-up.
ports::Task<void> report_failure(const Drivers& drivers, const std::string& child, const Error& error) {
  auto refusal = engine::as_agent_refusal(error);
  std::string code = refusal ? refusal->code : std::string(kGrantUnavailable);
  auto report = co_await drivers.agent.journal()->fail_inbox(child, std::move(code));
  if (!report || !*report) co_return;
  if ((*report)->delivery != agent_types::agents::ReportDelivery::pending) co_return;
  auto started = co_await drivers.agent.host()->start_run((*report)->parent_session);
  (void)started;
}

// The next run of the child from its inbox, or none when there is nothing to run.
ports::Task<std::optional<FirstRun>> take_next(const Drivers& drivers, const std::string& child, RunHandles handles) {
  auto next = co_await next_input(drivers, child);
  if (!next) {
    co_await report_failure(drivers, child, next.error());
    co_return std::nullopt;
  }
  auto run = co_await drivers.agent.journal()->take_inbox(std::move(next->input), std::move(next->write_scope));
  if (!run) {
    // Any failure to take the inbox fails it: dropping the error would leave the messages
    // pending with no run, no report and nothing to retry them.
    co_await report_failure(drivers, child, run.error());
    co_return std::nullopt;
  }
  if (!*run) co_return std::nullopt;
  co_return FirstRun{std::move(**run), std::move(handles)};
}

// A run that ended without recording its end is failed, and a parent waiting for it is woken.
ports::Task<void> confirm_end(const Drivers& drivers, const std::string& run_id) {
  auto& journal = *drivers.agent.journal();
  auto run = co_await journal.load_run(run_id);
  if (!run || run->status != "running") co_return;
  auto ended = co_await journal.run_status(run_id, "failed", std::string(kRunUnconfirmed));
  (void)ended;
  co_await engine::wake_parent(drivers.agent, run_id);
}

ports::Task<Result<void>> execute(const Drivers& drivers, engine::RunControl control) {
  if (!drivers.execute) co_return Error::coded("agent_run_unavailable", "No run executor is configured");
  try {
    co_return co_await drivers.execute(drivers.agent, std::move(control));
  } catch (const std::exception& error) {
    co_return Error::coded("agent_run_failed", error.what());
  }
}

// One run of the child. Whatever its execution answered, the host hears of the run's end once that
// end is recorded, so it settles the end that stands.
ports::Task<void> run_once(const Drivers& drivers, const std::string& child, FirstRun next) {
  const std::string run_id = next.run.id;
  drivers.agent.registry()->started(child, run_id);
  auto control = drivers.agent.child_control(run_id, next.handles.token, next.handles.stop_requested);
  auto host = drivers.agent.host();
  ports::RunRecord run = next.run;
  auto prepared = co_await host->run_started(std::move(next.run), std::move(control));
  if (prepared && !*prepared) co_return;
  Result<void> ran = ok();
  if (prepared) {
    ran = co_await execute(drivers, std::move(**prepared));
  } else {
    ran = prepared.error();
  }
  if (!ran) co_await confirm_end(drivers, run_id);
  co_await host->run_ended(std::move(run), std::move(ran));
}

}  // namespace

ports::Task<void> drive_child(Drivers drivers, std::string child, std::optional<FirstRun> first) {
  auto registry = drivers.agent.registry();
  for (;;) {
    std::optional<FirstRun> next = std::exchange(first, std::nullopt);
    if (!next) next = co_await take_next(drivers, child, registry->next_run(child));
    if (next) {
      co_await run_once(drivers, child, std::move(*next));
      continue;
    }
    if (registry->idle(child)) co_return;
  }
}

ports::Task<Result<NextInput>> next_input(Drivers drivers, std::string child) {
  auto& journal = *drivers.agent.journal();
  auto link = co_await journal.link_of_child(child);
  if (!link) co_return std::move(link).error();
  if (!*link) co_return Error::coded(kGrantUnavailable, kLinkMissing);
  auto latest = co_await journal.latest_run(child);
  if (!latest) co_return std::move(latest).error();
  if (!*latest) co_return Error::coded(kGrantUnavailable, kRunMissing);
  const auto& last = (*latest)->input;

  auto grant = co_await grant_of_next_run(drivers, **link, **latest);
  if (!grant) co_return std::move(grant).error();
  if (grant->principal != last.grant.principal) co_return Error::coded("agent_grant_invalid");

  NextInput next;
  auto& input = next.input;
  input.session_id = child;
  input.settings = last.settings;
  input.system = last.system;
  input.grant.principal = std::move(grant->principal);
  input.grant.scope = std::move(grant->scope);
  input.grant.revision = 1;
  input.facts = last.facts;
  input.park_reviews = co_await parks_reviews(drivers, (*link)->parent_session);
  auto scope = co_await drivers.agent.policy()->write_scope(input.grant);
  if (!scope) co_return std::move(scope).error();
  next.write_scope = std::move(*scope);
  co_return next;
}

}  // namespace kovra::agent_core::agents
