#pragma once
// `studio.github.check`: whether the GitHub repository an install came from has a newer release
// than the commit installed. A repository without any release has no latest revision; that is no
// failure.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kNotFromGithub = "studio_github_not_from_github";

// {repository, current {tag, commit, version}, latest ({tag, commit} or null), update}.
async::Task<Result<json::Value>> check_github(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string install_id);

}  // namespace kovra::runtime::studios
