// The Studio service state.

#include "kovra/runtime/studios/studio_service.hpp"

#include <system_error>

namespace kovra::runtime::studios {
namespace {

// The data folder with the links on its way resolved. Store files are opened refusing any link on
// their whole path (a core may plant one in its data folder), so a data folder reached through a
// link of the person's own (a moved home folder) must not read as one.
std::filesystem::path resolved(std::filesystem::path data_dir) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(data_dir, ec);
  return ec ? data_dir : out;
}

}  // namespace

std::filesystem::path studios_root(const std::filesystem::path& data_dir) { return resolved(data_dir) / "studios"; }

StudioService::StudioService(std::filesystem::path data_dir, std::shared_ptr<kovra::github::GithubState> github_access,
                             std::shared_ptr<const async::Clock> clock_source)
    : root(studios_root(data_dir)), github(std::move(github_access)), clock(std::move(clock_source)) {}

}  // namespace kovra::runtime::studios
