#pragma once
// What a local run's tools act through: for each task grant the run works under, the catalogue's
// tools of the families whose back ends this program hosts (the files tools when the grant names
// a folder or attaches files, the application tools its sources supply), the files workspace of
// the grant and the grant's view of the owned-process table; and, for the whole host, the claim on
// the device surfaces. The tool objects carry their calls to these back ends directly; the run's
// task policy (task_policy.hpp) judges the calls.
//
// A family joins in two places: `hosted_family` lets its catalogue entries through, and the run
// host's `find_tool` hands its calls to the back end that serves it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/run_host/surface_claim.hpp"
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/process_tool.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

// The grant scope as the desktop protocol's record.
Result<protocol::Permissions> read_permissions(const json::Value& scope);

// The grant as the built-in catalogue reads it (mode, desktop, workspace, attachments, shell).
tools::registry::Grant catalogue_grant(const protocol::Permissions& grant);

// Whether a local run is offered the catalogue's entries of `family`. The engine registers its own
// conversation and skill tools.
bool hosted_family(tools::ToolFamily family);

// What the catalogue builds the surface tools from: the step language's browser schemas and batch
// check, the desktop driver's schemas, and the names of the engine's own history tools (named only
// so that the catalogue can place them).
tools::registry::Surfaces run_surfaces();

// The catalogue's `ToolSpec`s of the hosted families under `grant`, in catalogue order.
Result<std::vector<tools::ToolSpec>> catalogue_specs(const protocol::Permissions& grant,
                                                     const std::vector<tools::registry::McpTool>& applications,
                                                     bool computer_available = false);

// Whether runs are offered the desktop tools: this computer can run the capture helper, and an X
// display answers it.
bool computer_available(const services::RuntimeServices& services);

// The back ends of one grant.
struct BackEnds {
  protocol::Permissions grant;
  std::vector<tools::ToolSpec> specs;  // the catalogue's tools of the hosted families, in its order
  std::vector<tools::registry::McpTool> applications;
  std::shared_ptr<const tools::FilesPackage> files;
  std::shared_ptr<const tools::ProcessPackage> processes;

  // The spec named `name` among `specs`; none when the grant offers no such tool.
  const tools::ToolSpec* spec(std::string_view name) const;
};

// The files side of `grant`: its workspace (none without a folder), its attachments, its mode and
// the folders no call enters.
std::shared_ptr<const tools::FilesPackage> files_of(const protocol::Permissions& grant,
                                                    std::shared_ptr<const tools_files::Workspace> workspace,
                                                    std::vector<std::string> withheld, async::Executor blocking);

// The back ends of one run's host, one set per grant met, each built on first use and kept as long
// as the host, which the runs of the run's child agents share, and the calls that hold them. Made
// by `make_shared` only: an opening holds the back ends until it ends.
class RunBackEnds : public std::enable_shared_from_this<RunBackEnds> {
 public:
  explicit RunBackEnds(std::shared_ptr<services::RuntimeServices> services);

  // The back ends of `grant` for the run `run_id` (whose project's folder a workspace must still be).
  async::Task<Result<std::shared_ptr<const BackEnds>>> for_grant(std::string run_id, protocol::Permissions grant);
  // The back ends built for `grant`, none before they were.
  std::shared_ptr<const BackEnds> built(const protocol::Permissions& grant) const;
  // The application tools the back ends of `grant` were built with, none before they were: the
  // catalogue is asked (and its changed servers refreshed) once per grant, not at every turn.
  std::optional<std::vector<tools::registry::McpTool>> applications(const protocol::Permissions& grant) const;
  // The device surfaces, shared by every grant's calls.
  const std::shared_ptr<SurfaceClaim>& surfaces() const { return surfaces_; }

 private:
  static async::Task<Result<std::shared_ptr<const BackEnds>>> open(std::shared_ptr<RunBackEnds> self,
                                                                   std::string run_id, protocol::Permissions grant);
  // Keeps `made` unless back ends for its grant were kept meanwhile; answers the kept ones.
  std::shared_ptr<const BackEnds> keep(std::shared_ptr<const BackEnds> made);

  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<SurfaceClaim> surfaces_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const BackEnds>> kept_;
};

}  // namespace kovra::runtime::run_host
