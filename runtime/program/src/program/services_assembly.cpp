// The one place where the services record's shared pieces are made.

#include "kovra/runtime/program/services_assembly.hpp"

#include "kovra/github/state.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/model_port/service_credentials.hpp"
#include "kovra/runtime/program/runtime_init.hpp"
#include "kovra/runtime/remote_host/host_models.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/session/host_probe.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/skills/system_skills.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/transport/relayed.hpp"
#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::program {

// The order of the steps matters: the jobs need the store and the blocking executor already moved
// in, the journal needs the jobs, and the GitHub state reads the clock through the hosting record.
// `parts` is taken by value and mostly emptied here.
std::shared_ptr<services::RuntimeServices> assemble_services(ServiceParts parts) {
  auto services = std::make_shared<services::RuntimeServices>();
  services->data_dir = std::move(parts.data_dir);
  services->blocking = std::move(parts.blocking);
  services->store = std::move(parts.store);
  services->jobs = store::line_jobs(services->store, services->blocking);
  // Without a lane `admission_jobs` keeps its default, so it is set only when the caller supplied
  // one.
  if (parts.lane) {
    // The second set of jobs works on the same store and is given the feed of the first, but runs
    // on its own lane with the precedence `ahead`.
    services->admission_jobs = std::make_shared<store::Jobs>(
        store::Jobs{services->store, services->jobs->feed, std::move(parts.lane), store::Precedence::ahead});
  }
  auto hosting = std::make_shared<services::RunHosting>();
  hosting->journal = std::make_shared<journal::RuntimeJournal>(services->jobs, session::run_environment);
  hosting->credentials = model_port::service_credentials(services->credentials);
  hosting->clock = async::steady_clock(parts.executor);
  hosting->devices = std::make_shared<services::DeviceResources>();
  // The record is filled before it is handed over, and the local pointer is empty after the move,
  // which is why the next statement reaches the clock through `services->hosting`.
  services->hosting = std::move(hosting);
  services->github = std::make_shared<kovra::github::GithubState>(std::string(kRuntimeVersion),
                                                                  services->hosting->clock, services->blocking);
  return services;
}

// Takes services that `assemble_services` has filled, since the data folder, the GitHub state and
// the hosting clock are read without a check. It also writes to them: the provider catalogue is
// set at the end, so the services are complete only after this call.
std::shared_ptr<const session::Subsystems> assemble_subsystems(
    const std::shared_ptr<services::RuntimeServices>& services, async::Executor executor) {
  auto subsystems = std::make_shared<session::Subsystems>();
  const auto& clock = services->hosting->clock;
  // Made first, because the studio and skill services below both take it. The executor is copied
  // here and moved only into the remote host, its last use.
  subsystems->mcp = std::make_shared<mcp::McpService>(executor);
  subsystems->studios = std::make_shared<studios::StudioService>(
      services->data_dir, services->github, clock, std::string(skills::kRuntimeVersion), subsystems->mcp);
  subsystems->skills = skills::SkillService::create(services->data_dir, subsystems->mcp);
  subsystems->device_tools = std::make_shared<device_tools::DeviceToolsState>();
  // The same probe function that the runtime journal was given in `assemble_services`.
  subsystems->device_tools->host_probe = session::run_environment;
  // The guard is built from the studio service, which itself was built with the MCP service, so it
  // can only be attached once both exist.
  subsystems->mcp->studio_call_guard = studios::agent_call_guard(subsystems->studios);
  subsystems->remote_host = remote_host::RemoteHost::make(std::move(executor), clock);
  // The remote layer lies below the method table: its in-process calls go through the relayed
  // entry, which serves only the names the remote link's bookkeeping needs. The subsystems are
  // held weakly, since they hold the remote host that holds the call.
  std::weak_ptr<const session::Subsystems> held = subsystems;
  subsystems->remote_host->set_runtime_call(
      [held](std::shared_ptr<services::RuntimeServices> live, std::string method, json::Value params) {
        // The weak pointer is passed on as it is, not locked here, while the services arrive as an
        // argument of each call and so are not captured.
        return transport::call_relayed(std::move(live), held, std::move(method), std::move(params));
      });
  // The host calls it may send are the rows marked for them.
  subsystems->remote_host->set_host_call_gate(
      [](std::string_view method) { return transport::gates_of(method).host_call; });
  // Built from the remote host, so it has to wait until that exists, and stored in the services
  // rather than in the subsystems.
  services->provider_catalogue = remote_host::provider_catalogue(subsystems->remote_host);
  return subsystems;
}

}  // namespace kovra::runtime::program
