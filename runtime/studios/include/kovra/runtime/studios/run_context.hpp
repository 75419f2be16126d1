#pragma once
// What a run is told about the Studios it may use, gathered once as the run starts: for each Studio
// whose core the run's grant reaches, its name, effective settings, the page's selection, the state
// its core's context action reports and a summary of its stores. The list is kept with the run's
// configuration and reaches the model as data, never as instructions.
//
// Locks are taken one at a time and never across a wait on a core: the catalog's only to list and
// resolve, the selections' only for the copy; store reads go through the store's jobs. Studios are
// asked one after the other, each core for at most kContextCallLimit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr auto kContextCallLimit = std::chrono::seconds(2);
inline constexpr std::uint64_t kContextStateLimit = 8192;
inline constexpr std::uint64_t kContextDataLimit = 4096;

// The Studio context objects in ascending install id order: {studio, install_id, settings,
// selection, state, data}. An empty grant answers [] without looking at the catalog. Only a
// failure of the state database fails it; whatever goes wrong with one Studio's core, stores or
// settings stays inside that Studio's object.
async::Task<Result<json::Value>> run_studio_context(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    std::vector<std::string> granted_mcp_tools);

}  // namespace kovra::runtime::studios
