#pragma once
// The services record put together whole: the job runner over the state database, run hosting
// (the run journal with its host probe, the credentials as the model port reads them, the clock,
// the device claims) and the GitHub access. Beside it the subsystems above it: the MCP service,
// the Studio service made with it, the skill service, the lent device tools and the remote host,
// wired to each other and to the services' ports here, the one place that knows them all.
// `runtime.init` assembles both once and sets what it opens itself (the history feeder, the
// shell's process table, the computer, the browser listeners and the tools over them) before it
// publishes them; nothing in them is made later on first use.

#include <filesystem>
#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::program {

struct ServiceParts {
  std::filesystem::path data_dir;
  // The blocking pool, where the database jobs run, and the executor whose clock runs time and
  // where the MCP service's refreshes run.
  async::Executor blocking;
  async::Executor executor;
  std::shared_ptr<store::Store> store;
  // The blocking thread of its own where a run start's admission runs its database jobs while it
  // holds the run-start gate; empty: the blocking pool.
  async::Executor lane{};
};

std::shared_ptr<services::RuntimeServices> assemble_services(ServiceParts parts);

// The subsystems over `services`, their tasks and refreshes on `executor`. The remote host's
// in-process calls go through the relayed entry under these subsystems, and the services' model
// catalogue source asks the remote host.
std::shared_ptr<const session::Subsystems> assemble_subsystems(
    const std::shared_ptr<services::RuntimeServices>& services, async::Executor executor);

}  // namespace kovra::runtime::program
