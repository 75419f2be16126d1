// The services under which a run of this runtime may start child agents. The engine drives the
// children; the runtime's part is the agent of each child run: the driving agent with a model port
// of the child's own run, so its activity and usage are recorded against that run.

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/session/agents.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {
namespace {

namespace engine = agent_core::engine;

async::Task<Result<engine::Agent>> child_agent(std::shared_ptr<services::RuntimeServices> services,
                                               engine::Agent driver, std::string run_id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto run = co_await driver.journal()->load_run(run_id);
  if (!run) co_return std::move(run).error();
  // The port records the call's activity and snapshot under the child's conversation: under none,
  // the activity row cannot be written and the child's every model call fails.
  auto model = model_port::ModelPort::create(model_port::port_services(*services), run->session_id, run_id,
                                             run->input.resume_run_id);
  co_return driver.with_model(std::move(model));
}

}  // namespace

engine::RunServices agent_tools(std::shared_ptr<services::RuntimeServices> services, engine::RunServices base) {
  base.child_agent = [services](engine::Agent driver, std::string run_id) {
    return child_agent(services, std::move(driver), std::move(run_id));
  };
  return agent_core::agents::with_agents(std::move(base));
}

}  // namespace kovra::runtime::session
