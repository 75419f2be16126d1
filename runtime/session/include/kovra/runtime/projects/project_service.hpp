#pragma once
// The seven project methods of the desktop protocol. Each is one job of the store; a change is
// announced with `project.changed` once it committed, before its reply.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services::projects {

// `method` is one of the seven, as the method table routes them.
async::Task<Result<json::Value>> handle(std::shared_ptr<RuntimeServices> services, std::string method,
                                        json::Value params);

}  // namespace kovra::runtime::services::projects
