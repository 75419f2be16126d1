#pragma once
// The desktop methods that configure an API key connection (`studio.connection.set`) and clear
// any connection (`studio.connection.clear`). The secret goes to the desktop app's vault under
// "<install>/<key>"; the state database only records that the connection is configured.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// {configured:true} once the key is in the vault and the row is written.
async::Task<Result<json::Value>> set_connection(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                protocol::StudioConnectionParams params);

// {configured:false} once the vault record is cleared and the row is gone; a pending sign-in of
// the connection is cancelled first.
async::Task<Result<json::Value>> clear_connection(std::shared_ptr<StudioService> service,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  protocol::StudioConnectionParams params);

}  // namespace kovra::runtime::studios
