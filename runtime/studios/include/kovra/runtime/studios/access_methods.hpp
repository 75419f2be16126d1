#pragma once
// The methods that decide what a Studio's core may reach and when it may run: folder grants and
// revocations, trust in the installed package, developer mode, and the page flag that keeps a core
// running. Grant, revoke and trust refuse while a run relies on the core, change the store, then
// stop the core so that its next start reads the new rules.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios {

struct StudioService;

async::Task<Result<json::Value>> grant_folder(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              host_contract::StudioFolderGrant params);
async::Task<Result<json::Value>> revoke_folder(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               protocol::StudioFolderParams params);
async::Task<Result<json::Value>> set_trust(std::shared_ptr<StudioService> service,
                                           std::shared_ptr<services::RuntimeServices> services,
                                           protocol::StudioTrustParams params);
async::Task<Result<json::Value>> set_developer_mode(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    protocol::StudioDeveloperParams params);

// Takes only the usage table's mutex: an unknown id gets a record all the same.
json::Value set_page(StudioService& service, const host_contract::StudioPage& params);

}  // namespace kovra::runtime::studios
