// The engine run of one hosted run: the agent over the runtime's journal and model port, the
// run's stored input begun by the engine, and the drive to its end. Cancelling the run's token
// interrupts the engine through its own token, so the engine ends the run in order.

#include "kovra/runtime/session/engine_run.hpp"

#include "kovra/agent_core/run_loop.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/log/runtime_log.hpp"
#include "kovra/runtime/model_port/model_port.hpp"

namespace kovra::runtime::session {
namespace {

namespace ports = agent_core::ports;

// The grant's policy until the runtime's tools arrive: no tool runs without the person's answer.
class AskingPolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return 0; }
  async::Task<Result<ports::PolicyDecision>> authorize(agent_types::ToolDefinition, agent_types::Grant) override {
    co_return ports::PolicyDecision::approval_required();
  }
  json::Value describe(const agent_types::Grant& grant) const override { return grant.to_value(); }
};

void log_run_failure(std::string_view run_id, const Error& failure) {
  json::Object fields;
  fields["event"] = "run_failure_unrecorded";
  fields["run"] = run_id;
  fields["error"] = failure.message;
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace

async::Task<Result<void>> run_engine(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                     std::string run_id, async::CancellationToken cancellation) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = hosting(*services, executor);
  if (auto session = services->credentials.managed_session()) shared->journal->set_provider_models(session->models);

  model_port::PortServices port_services{services->store, shared->credentials, shared->clock, {}, services->blocking};
  auto model = model_port::ModelPort::create(std::move(port_services), conversation_id, run_id, std::nullopt);
  auto built = agent_core::engine::Agent::create(shared->journal, model, std::make_shared<AskingPolicy>(), {});
  if (!built) co_return built.error();
  auto agent = std::move(*built);
  agent.set_host(std::make_shared<agent_core::engine::DefaultHost>());

  auto control = agent.control_generation(run_id, 0);
  // The engine's token follows the run's: a stop or shutdown reaches the engine's own handling.
  auto engine_token = control.cancellation;
  auto bridge = cancellation.on_cancel([engine_token] { engine_token.cancel(); });

  agent_core::engine::RunServices run_services;
  run_services.dispatch.clock = shared->clock;
  run_services.log = log_run_failure;
  auto driven = agent.run(std::move(control), run_services);
  auto outcome = co_await std::move(driven);
  co_return outcome;
}

}  // namespace kovra::runtime::session
