#pragma once
// The desktop's methods over an install's store backups: list them, back every SQLite store up now,
// and put one backup back in place of its store.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// `studio.backups`: {"items": [...]}, newest first across all stores. No operation lock.
async::Task<Result<json::Value>> list_install_backups(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      protocol::StudioIdParams params);

// `studio.backup.create`: a manual backup of each SQLite store that has a file, in manifest order.
async::Task<Result<json::Value>> create_install_backups(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        protocol::StudioIdParams params);

// `studio.backup.restore`: {"restored": backup}, after `studio.changed` and `studio.state.changed`.
async::Task<Result<json::Value>> restore_install_backup(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        protocol::StudioRestoreParams params);

}  // namespace kovra::runtime::studios
