#pragma once
// The Studio methods of an install's life after it was installed: its settings and the
// environment, the list, uninstall and export. The frame hands them over once the params decoded.

#include <memory>
#include <optional>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios {

struct StudioService;

bool is_lifecycle_method(std::string_view method);

// Carries out one of the methods is_lifecycle_method names.
async::Task<Result<json::Value>> handle_lifecycle_method(std::shared_ptr<StudioService> service,
                                                         std::shared_ptr<services::RuntimeServices> services,
                                                         std::string_view method, StudioParams params);

}  // namespace kovra::runtime::studios
