#pragma once
// The Studio request frame: the one entry the dispatcher calls for a Studio method. It matches the
// name against the route table, decodes the method's params record, then carries the method out;
// a failure at either of the first two steps leaves nothing read, locked or changed.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// `method` outside the route table fails with "Unknown studio operation"; a method of the table
// whose work this build does not hold yet is refused with `feature_unavailable` after its params
// decoded.
async::Task<Result<json::Value>> handle_method(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::string method, json::Value params);

}  // namespace kovra::runtime::studios
