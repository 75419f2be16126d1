#pragma once
// Handing the desktop app's main process a package file of an installed Studio
// (`studio.package.export`): the kept release of the installed digest as it is, or else the
// unpacked package packed anew into `.staging`, accepted only when it has the installed digest.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// {path, name: "<studio id>-<version>.qxstudio"}.
async::Task<Result<json::Value>> export_package(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string install_id);

}  // namespace kovra::runtime::studios
