#pragma once
// Starting an installed Studio's core and connecting it to the MCP catalog as the stdio server
// "studio-<install id>": trust before anything else, the entry re-proved against the installed
// package before anything is spawned, the granted folders that still exist, the day's store
// backups, then the sandboxed command and the MCP handshake. Starts of all installs run one at a
// time under the service's core start lock; a core already connected is left alone, and one whose
// connection ended on its own is forgotten first (core_exits.hpp) and started again, unless it
// keeps dying (core_restarts.hpp).

#include <memory>
#include <string>
#include <vector>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/mcp/entry_filters.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// For each declared folder in declaration order, the grant of the same key whose path is a folder
// now; the flag says read and write.
std::vector<mcp::FolderGrant> core_folder_grants(const studio_contract::StudioManifest& manifest,
                                                 const std::vector<std::pair<std::string, std::string>>& granted);

// "studio_not_installed", "studio_core_untrusted", "studio_has_no_core",
// "studio_core_platform_missing", "studio_worker_unavailable", "studio_package_damaged",
// "studio_core_paths_invalid", "studio_core_unstable" (a core that keeps dying, while it must
// wait), the catalog's codes, or a database or file failure as it came. A
// successful start publishes `studio.core.changed` {id, running:true}; a core that was connected
// already publishes nothing.
//
// A success hands back the start's hold of the core start lock. A core's end is seen to, and an
// idle core stopped, only under that lock, so what the caller takes from the catalog before it
// lets the hold go (the core's tools, a call's target) belongs to the core this start found or
// made, even one that has just died: a call then meets that death as every call sent to it does,
// instead of finding no core at all.
async::Task<Result<async::AsyncMutex::Guard>> start_core(std::shared_ptr<StudioService> service,
                                                         std::shared_ptr<services::RuntimeServices> services,
                                                         std::string install_id);

}  // namespace kovra::runtime::studios
