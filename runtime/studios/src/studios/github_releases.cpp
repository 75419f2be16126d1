// Resolving a Studio's GitHub repository.

#include "kovra/runtime/studios/github_releases.hpp"

#include <utility>

#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

// Resolves a Studio's repository through the GitHub client held by the service, with or without a
// signed-in token. bearer unwraps the optional token into what the client takes, a null one when
// absent. The token itself stays in the coroutine frame, because a failed resolution is reported
// together with it.
github::client::Token bearer(const std::optional<github::account::ResolvedToken>& token) {
  return token ? token->token : nullptr;
}

async::Task<Result<GithubResolution>> resolve_studio_repository(std::shared_ptr<StudioService> service,
                                                                std::optional<github::account::ResolvedToken> token,
                                                                github::repo::RepositoryName name,
                                                                std::optional<std::string> reference) {
  KOVRA_CO_TRY(auto client, service->github->client());
  auto resolving = github::repo::resolve(client, bearer(token), std::move(name), std::move(reference),
                                         std::string(kPackageSuffix), kReleaseAssetLimit);
  auto resolved = co_await std::move(resolving);
  // The error goes through machine_invalid with the token that was used, so the failure can be
  // judged against that credential instead of being passed on raw.
  if (!resolved) co_return github::account::machine_invalid(token, std::move(resolved).error());
  co_return GithubResolution{std::move(client), std::move(resolved).value()};
}

}  // namespace kovra::runtime::studios
