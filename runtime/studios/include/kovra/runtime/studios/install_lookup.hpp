#pragma once
// The installed Studio a method names, read in a store job; an unknown id is `studio_not_installed`.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/install_registry.hpp"

namespace kovra::runtime::studios {


async::Task<Result<InstalledStudio>> require_install(std::shared_ptr<services::RuntimeServices> services,
                                                     std::string install_id);

// A copy of the connection `key` the install declares, read now, so that it outlives the record;
// an undeclared key is `studio_connection_unknown`.
async::Task<Result<studio_contract::ConnectionDecl>> require_connection(
    std::shared_ptr<services::RuntimeServices> services, std::string install_id, std::string key);

}  // namespace kovra::runtime::studios
