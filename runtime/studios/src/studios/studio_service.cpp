// The Studio service state.

#include "kovra/runtime/studios/studio_service.hpp"

#include <system_error>

namespace kovra::runtime::studios {
namespace {

// The data folder with the links on its way resolved. Store files are opened refusing any link on
// their whole path (a core may plant one in its data folder), so a data folder reached through a
// link of the person's own (a moved home folder) must not read as one.
std::filesystem::path without_links(std::filesystem::path data_dir) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(data_dir, ec);
  return ec ? data_dir : out;
}

}  // namespace

std::filesystem::path studios_root(const std::filesystem::path& data_dir) {
  return without_links(data_dir) / "studios";
}

StudioService::StudioService(std::filesystem::path data_dir, std::shared_ptr<kovra::github::GithubState> github_access,
                             std::shared_ptr<const async::Clock> clock_source, std::string runtime_version,
                             std::shared_ptr<mcp::McpService> mcp_service)
    : root(studios_root(data_dir)),
      github(std::move(github_access)),
      clock(std::move(clock_source)),
      mcp(std::move(mcp_service)),
      version(std::move(runtime_version)) {}

Result<std::shared_ptr<const studio_connections::HttpClient>> StudioService::http_client() {
  {
    std::lock_guard guard(request_client_lock);
    if (request_client) return request_client;
  }
  // Built outside the lock; when two tasks race, the first one stored is kept.
  KOVRA_TRY(auto built, studio_connections::new_http_client(version));
  std::lock_guard guard(request_client_lock);
  if (!request_client) request_client = std::move(built);
  return request_client;
}

void StudioService::cancel_pending_authorization(std::string_view install_id, std::optional<std::string_view> key) {
  std::optional<PendingAuthorization> taken;
  {
    std::lock_guard held(pending_authorization_lock);
    if (!pending_authorization) return;
    const bool matches = install_id.empty() || (pending_authorization->install_id == install_id &&
                                                (!key || pending_authorization->key == *key));
    if (!matches) return;
    taken = std::exchange(pending_authorization, std::nullopt);
    taken->cancel.cancel();
  }
}

}  // namespace kovra::runtime::studios
