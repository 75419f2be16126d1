#pragma once
// A Studio's GitHub repository resolved the way both GitHub methods of the Studio service ask: with
// the person's token (or none), to a commit and, for a release, its one `.qxstudio` asset of at
// most 512 MiB. A refused token that came from the machine's own sign-in reads
// "github_machine_invalid".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/account.hpp"
#include "kovra/github/client.hpp"
#include "kovra/github/repository.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::uint64_t kReleaseAssetLimit = 536870912;

struct GithubResolution {
  std::shared_ptr<const github::client::Client> client;
  github::repo::Resolved resolved;
};

// The bearer token of a read, none when there is no token.
github::client::Token bearer(const std::optional<github::account::ResolvedToken>& token);

async::Task<Result<GithubResolution>> resolve_studio_repository(std::shared_ptr<StudioService> service,
                                                                std::optional<github::account::ResolvedToken> token,
                                                                github::repo::RepositoryName name,
                                                                std::optional<std::string> reference);

}  // namespace kovra::runtime::studios
