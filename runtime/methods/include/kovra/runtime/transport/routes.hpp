#pragma once
// The routing rows of the dispatcher: a method name and its handler. A method whose subsystem is
// not part of this build has no row and falls through to `feature_unavailable`.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::transport {

// What a handler receives: its own handle on the services record, the method and the params.
struct Context {
  std::shared_ptr<services::RuntimeServices> services;
  std::string method;
  json::Value params;
};

using Handler = async::Task<Result<json::Value>> (*)(Context context);

struct Route {
  std::string_view method;
  Handler handler;
};

// The row serving `method`, or null.
const Route* find_route(std::string_view method);

}  // namespace kovra::runtime::transport
