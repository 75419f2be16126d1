#pragma once
// What the runtime keeps and decides about a Studio's running core between calls: each call into
// the core counted in and out of the service's usage table, the core's actions taken from the MCP
// catalog, its context action, and whether a run relies on the core (which the claim of a
// replacement asks after the usage table, taking the catalog and the active runs one at a time).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::size_t kCoreToolsLimit = 1024;

// One call in progress; dropping it counts the call out (each counter stops at 0) and stamps the
// last use.
class CoreCallGuard {
 public:
  CoreCallGuard(std::shared_ptr<StudioService> service, std::string install_id, bool from_run, bool writes);
  CoreCallGuard(CoreCallGuard&& other) noexcept;
  CoreCallGuard& operator=(CoreCallGuard&&) = delete;
  CoreCallGuard(const CoreCallGuard&) = delete;
  CoreCallGuard& operator=(const CoreCallGuard&) = delete;
  ~CoreCallGuard();

 private:
  std::shared_ptr<StudioService> service_;
  std::string install_id_;
  bool from_run_;
  bool writes_;
};

// Counts a call into the install's core in. A call from a run is refused with
// "studio_core_replacing" while the core is claimed for a replacement (core_replacement.hpp), and
// nothing is counted; a call from the page never fails.
Result<CoreCallGuard> enter_core_call(std::shared_ptr<StudioService> service, std::string install_id, bool from_run,
                                      bool writes);

// The MCP call path's hook for an agent's calls into Studio cores: each handle it gives is a guard
// of a call from a run, or the refusal above. A service already gone gives no handle.
std::function<Result<std::shared_ptr<void>>(std::string install_id, bool writes)> agent_call_guard(
    std::weak_ptr<StudioService> service);

// The catalog's records of the core's tools, in the order the catalog lists them:
// "studio_core_unavailable" when the core is not listed or lists none, "mcp_catalog_too_large"
// past 1024. The caller holds the catalog's lock.
Result<std::vector<tools_mcp::CatalogTool>> core_tools(const tools_mcp::Catalog& catalog, std::string_view install_id);

// The records whose `_meta` marks them as the context action (the JSON value true only).
std::vector<tools_mcp::CatalogTool> context_tools(const std::vector<tools_mcp::CatalogTool>& tools);

// The one marked read action without required arguments, or none (a badly marked core is logged).
std::optional<tools_mcp::CatalogTool> context_action(const std::vector<tools_mcp::CatalogTool>& tools);

// Whether an active run of a conversation other than `ignored` holds one of the tools the catalog
// lists for the install's core: the half of the in-use check that a claim (core_replacement.hpp)
// makes after counting itself in.
bool run_holds_core(StudioService& service, services::RuntimeServices& services, std::string_view install_id,
                    const std::optional<std::string>& ignored);

// Stops the install's core, when it is connected to the service's MCP catalog, and ends the
// children kept for the agent's queries on its stores.
void disconnect_core(StudioService& service, std::string_view install_id);

}  // namespace kovra::runtime::studios
