// Taking up child agents after a restart: interrupted helpers whose interruption has not been
// reported are resumed in a run that continues their task, and children with waiting messages
// get a driver. Children already being driven are left to their driver, through the registry.

#include <algorithm>

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_core/resume_prompt.hpp"

namespace kovra::agent_core::agents {
namespace {

bool wanted(const std::optional<std::vector<std::string>>& only, const std::string& child) {
  return !only || std::find(only->begin(), only->end(), child) != only->end();
}

// Resumes one interrupted helper; any failure leaves its pending report and inbox as they are.
ports::Task<void> resume_helper(const Drivers& drivers, const async::Executor& executor, const std::string& child) {
  auto registry = drivers.agent.registry();
  auto handles = registry->next_run(child);
  auto next = co_await next_input(drivers, child);
  if (next) {
    next->input.prompt = kResumePrompt;
    auto run = co_await drivers.agent.journal()->withdraw_reports(std::move(next->input), std::move(next->write_scope));
    if (run && *run) {
      auto resumed = co_await resume_context(drivers.agent, **run);
      if (resumed) {
        async::spawn(executor, drive_child(drivers, child, FirstRun{std::move(**run), std::move(handles)}));
        co_return;
      }
      // The run began and ended failed without executing: the host settles its end as any run's.
      const std::string run_id = (*run)->id;
      co_await drivers.agent.host()->run_ended(std::move(**run), std::move(resumed));
      co_await engine::wake_parent(drivers.agent, run_id);
    }
  }
  if (!registry->idle(child)) async::spawn(executor, drive_child(drivers, child, std::nullopt));
}

}  // namespace

ports::Task<Result<void>> resume_children(Drivers drivers, std::optional<std::vector<std::string>> only) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& journal = *drivers.agent.journal();
  auto registry = drivers.agent.registry();
  auto helpers = co_await journal.children_with_reports();
  if (!helpers) co_return std::move(helpers).error();
  for (const auto& child : *helpers) {
    if (!wanted(only, child)) continue;
    auto link = co_await journal.link_of_child(child);
    if (!link) co_return std::move(link).error();
    if (!*link) continue;
    const bool conversation = (*link)->kind == agent_types::agents::AgentKind::conversation;
    if (!registry->drive((*link)->parent_session, child, conversation)) continue;
    co_await resume_helper(drivers, executor, child);
  }
  auto waiting = co_await journal.children_with_inbox();
  if (!waiting) co_return std::move(waiting).error();
  for (const auto& child : *waiting) {
    if (!wanted(only, child)) continue;
    auto link = co_await journal.link_of_child(child);
    if (!link) co_return std::move(link).error();
    if (!*link) continue;
    const bool conversation = (*link)->kind == agent_types::agents::AgentKind::conversation;
    drive(drivers, executor, (*link)->parent_session, child, conversation);
  }
  co_return ok();
}

ports::Task<Result<void>> resume_context(engine::Agent agent, ports::RunRecord run) {
  if (run.status != "running" || !run.input.resume_run_id) co_return ok();
  ports::ResumeContext context;
  context.settings = run.input.settings;
  auto grant = agent.grant_text(run.input.grant);
  if (!grant) co_return std::move(grant).error();
  context.system = run.input.system + "\n" + std::string(kCurrentGrant) + *grant;
  context.tools = agent.model_tools(context.settings);
  auto journal = agent.journal();
  auto handed = co_await journal->prepare_resume(*run.input.resume_run_id, run.id, std::move(context), [] {});
  if (handed) co_return ok();
  if (auto failed = co_await journal->resume_failed(run.id); failed) {
    auto ended = co_await journal->run_status(run.id, "failed", std::string(recovery::wait_code(handed.error())));
    (void)ended;
  }
  co_return std::move(handed).error();
}

}  // namespace kovra::agent_core::agents
