#pragma once
// The method dispatcher: the one place where a method name becomes work. It finds the method's row
// in the method table, holds back the methods that start or feed work while a desktop update is
// installed (the row's update check), and runs the row's handler, which reads the params. Names
// that no row serves are refused with `feature_unavailable`.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::transport {

async::Task<Result<json::Value>> dispatch(std::shared_ptr<services::RuntimeServices> services,
                                          std::shared_ptr<const session::Subsystems> subsystems, std::string method,
                                          json::Value params);

}  // namespace kovra::runtime::transport
