#pragma once
// The browser sign-in of a Studio's OAuth 2.0 connection: `studio.connection.authorize` prepares
// it and opens the redirect listener; `studio.connection.complete` waits for its outcome and stores
// the token record in the app's vault. At most one sign-in is under way in the whole service.
//
// Completing holds the install lock from its re-check of the install to its row, and an uninstall
// holds the same lock, so tokens never land for a Studio that went while the person signed in.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// {authorization_url, redirect_uri}.
async::Task<Result<json::Value>> authorize_connection(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      protocol::StudioConnectionAuthorize params);

// {configured:true}, then `studio.changed` {id, connections:true}.
async::Task<Result<json::Value>> complete_connection(std::shared_ptr<StudioService> service,
                                                     std::shared_ptr<services::RuntimeServices> services,
                                                     protocol::StudioConnectionParams params);

}  // namespace kovra::runtime::studios
