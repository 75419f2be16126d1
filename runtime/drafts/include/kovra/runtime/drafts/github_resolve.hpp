#pragma once
// `studio.github.resolve`: a Studio from a GitHub repository as a new install plan. A release that
// carries one `.qxstudio` asset gives that package; otherwise the source archive of the resolved
// commit is extracted, its worker core built here by the Studio builder, and the folder packed.
// A native core is never built from source. The package is checked in the plan's private staging
// folder as a chosen file is; a failure leaves no plan and no staging folder behind.
//
// It lives with the builder rather than in the Studio service because the source form runs it.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kGithubNoStudio = "studio_github_no_studio";
inline constexpr std::string_view kGithubSourceNative = "studio_github_source_native";
inline constexpr std::string_view kGithubBuildFailed = "studio_github_build_failed";

// The plan view with `repository`, `form`, `private`, `tag` and `commit` set on it, in this order.
async::Task<Result<json::Value>> resolve_github(std::shared_ptr<studios::StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                protocol::StudioGithubResolve params);

// The method as the method table calls it: the params decoded the Studio service's way first.
async::Task<Result<json::Value>> handle_github_resolve(std::shared_ptr<studios::StudioService> service,
                                                       std::shared_ptr<services::RuntimeServices> services,
                                                       json::Value params);

}  // namespace kovra::runtime::drafts
