#pragma once
// Removing an installed Studio (`studio.uninstall`) with everything the runtime keeps for it, or,
// with `keep_data`, moving its data, backups and settings into `.kept/<studio id>/` so a later
// install of the same Studio takes them back. Held under the install lock from start to reply.
//
// Not a transaction: what changes outside the database comes first, then the rows. A failure
// after the data folders moved and before the install row is deleted moves them back, so a repeat
// starts from the same state (it would otherwise discard this install's own kept data). A kill
// there leaves them in the kept folder beside the row: the next start gives them back, and an
// uninstall that still finds a kept folder while the Studio is installed takes back the folders the
// install lacks before it makes the kept folder afresh.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kKeptSettingsFile = "settings.json";

// {removed:true, kept_data}, then `studio.changed` {id, removed:true}.
async::Task<Result<json::Value>> uninstall_studio(std::shared_ptr<StudioService> service,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  std::string install_id, bool keep_data);

}  // namespace kovra::runtime::studios
