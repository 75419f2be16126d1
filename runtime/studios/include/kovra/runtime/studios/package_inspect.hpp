#pragma once
// `studio.package.inspect`: reads a package file the person chose into a new install plan. The
// file is copied into the plan's private staging folder and checked there; a refused package
// leaves no staging folder and no plan behind.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// The plan view of the new plan.
async::Task<Result<json::Value>> inspect_package(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string path);

}  // namespace kovra::runtime::studios
