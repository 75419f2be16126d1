#pragma once
// The method dispatcher: the one place where a method name becomes work. It holds back the methods
// that start or feed work while a desktop update is installed, recognises the method, reads its
// params and runs its handler. Names that no row serves are refused with `feature_unavailable`.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::transport {

// The gated methods' checks: `installing` for all eight, `desktop_update_required` for six.
struct GateChecks {
  bool installing = false;
  bool desktop_update = false;
};
GateChecks gate_checks(std::string_view method);

async::Task<Result<json::Value>> dispatch(std::shared_ptr<services::RuntimeServices> services, std::string method,
                                          json::Value params);

}  // namespace kovra::runtime::transport
