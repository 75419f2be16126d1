// The Studio service state.

#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

StudioService::StudioService(std::filesystem::path data_dir, std::shared_ptr<kovra::github::GithubState> github_access,
                             std::shared_ptr<const async::Clock> clock_source)
    : root(std::move(data_dir) / "studios"), github(std::move(github_access)), clock(std::move(clock_source)) {}

}  // namespace kovra::runtime::studios
