#pragma once
// The methods that put a package onto the machine and tell where an installed one lies:
// `studio.package.install` (a file, at once), `studio.plan.install` (what an inspection planned)
// and `studio.package.resolve`. The two installs hold the install lock for the whole install and
// publish `studio.changed` {id, installed:true} when the install changed anything.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

async::Task<Result<json::Value>> install_package_file(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      std::string path);

async::Task<Result<json::Value>> install_plan(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string plan_id);

async::Task<Result<json::Value>> resolve_package(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string install_id);

}  // namespace kovra::runtime::studios
