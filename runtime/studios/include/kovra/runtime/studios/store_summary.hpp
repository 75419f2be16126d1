#pragma once
// The data section of a run's Studio context: a short summary of the tables of an install's SQLite
// stores, read on the blocking pool and capped, so a large store costs the run's start its reads
// but never a large context.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// The summary of the manifest's SQLite stores in manifest order, capped at kContextDataLimit
// bytes; null when the Studio has no SQLite store or the summary could not be made.
async::Task<json::Value> stores_summary(std::shared_ptr<StudioService> service,
                                        std::shared_ptr<services::RuntimeServices> services, std::string install_id,
                                        const studio_contract::StudioManifest& manifest);

}  // namespace kovra::runtime::studios
