#pragma once
// The tools a hosted run offers the model: one package set per task grant the run works under,
// built from the catalogue's tools of the families whose back ends this program hosts (the files
// tools when the grant names a folder or attaches files, the application tools its sources
// supply). The run's task policy (task_policy.hpp) judges the calls.
//
// A family joins in two places: `hosted_family` lets its catalogue entries through, and the set
// is handed its back end where `package_parts` fills the set's parts.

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
#include "kovra/tools/catalogue.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

// The grant scope as the desktop protocol's record.
Result<protocol::Permissions> read_permissions(const json::Value& scope);

// The grant in the form the package set reads.
tools::Permissions tool_permissions(const protocol::Permissions& grant);

// The grant as the built-in catalogue reads it (mode, desktop, workspace, attachments, shell).
tools::registry::Grant catalogue_grant(const protocol::Permissions& grant);

// Whether a run's package set carries the catalogue's entries of `family`. The engine registers
// its own conversation tools; the browser has no back end here yet.
bool hosted_family(tools::ToolFamily family);

// The catalogue's `ToolSpec`s of the hosted families under `grant`, in catalogue order.
Result<std::vector<tools::ToolSpec>> catalogue_specs(const protocol::Permissions& grant,
                                                     const std::vector<tools::registry::McpTool>& applications,
                                                     bool computer_available = false);

// Whether runs are offered the desktop tools: this computer can run the capture helper.
bool computer_available(const services::RuntimeServices& services);

// What a run's package set is made of for one grant.
tools::PackageSet::Parts package_parts(const protocol::Permissions& grant, std::vector<tools::ToolSpec> specs,
                                       std::shared_ptr<const tools_files::Workspace> workspace,
                                       async::Executor blocking);

// `grant` as the package set of a local run reads it: a local run's grant names no tools, since
// every tool its own set offers lies within it.
agent_types::Grant set_grant(const agent_types::Grant& grant, const tools::PackageSet& set);

// The package sets of one run's host, one per grant met, each built on first use. A set lives as
// long as the host, which the runs of the run's child agents share, and the calls that hold it.
class RunPackages {
 public:
  explicit RunPackages(std::shared_ptr<services::RuntimeServices> services) : services_(std::move(services)) {}

  // The set of `grant` for the run `run_id` (whose project's folder a workspace must still be).
  async::Task<Result<std::shared_ptr<tools::PackageSet>>> set_for(std::string run_id, protocol::Permissions grant);
  // The set built for `grant`, none before one was.
  std::shared_ptr<tools::PackageSet> built(const protocol::Permissions& grant) const;
  // The application tools the set of `grant` was built with, none before it was: the catalogue is
  // asked (and its changed servers refreshed) once per set, not at every turn.
  std::optional<std::vector<tools::registry::McpTool>> applications(const protocol::Permissions& grant) const;

 private:
  struct Kept {
    protocol::Permissions grant;
    std::shared_ptr<tools::PackageSet> set;
    std::vector<tools::registry::McpTool> applications;
  };
  // Keeps `made` for `grant` unless a set for it was kept meanwhile; answers the kept one.
  std::shared_ptr<tools::PackageSet> keep(Kept made);

  std::shared_ptr<services::RuntimeServices> services_;
  mutable std::mutex lock_;
  std::vector<Kept> sets_;
};

}  // namespace kovra::runtime::run_host
