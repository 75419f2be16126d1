// Checking an install from GitHub for a newer release.

#include "kovra/runtime/studios/github_check.hpp"

#include <optional>
#include <utility>

#include "kovra/github/failures.hpp"
#include "kovra/runtime/github_account/github_account.hpp"
#include "kovra/runtime/studios/github_releases.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {
namespace {

// A missing member and one that is not a string both give an empty text, so an install whose
// source lacks "kind" simply fails the comparison with "github".
std::string source_text(const json::Value& source, std::string_view name) {
  const auto* value = json::member(source, name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The source must be an object, which check_github() tests before calling. The tag may be null,
// but the commit is stored as a string in every case, and the comparison in check_github() relies
// on that.
json::Value current_value(const InstalledStudio& install) {
  json::Object current;
  current.emplace("tag", json::member_or_null(install.source.as_object(), "tag"));
  current.emplace("commit", source_text(install.source, "commit"));
  current.emplace("version", install.version);
  return current;
}

json::Value revision_value(const std::optional<github::repo::Resolved>& latest) {
  if (!latest) return nullptr;
  json::Object revision;
  revision.emplace("tag", latest->tag ? json::Value(*latest->tag) : json::Value(nullptr));
  revision.emplace("commit", latest->commit);
  return revision;
}

}  // namespace

// Reads the install, checks that it came from GitHub, resolves the latest release with the
// account's token and compares commits. It changes nothing in the install; the answer is only a
// report.
async::Task<Result<json::Value>> check_github(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string install_id) {
  auto reading = require_install(services, std::move(install_id));
  KOVRA_CO_TRY(const InstalledStudio install, co_await std::move(reading));
  if (!install.source.is_object() || source_text(install.source, "kind") != "github") {
    co_return Error::coded(kNotFromGithub);
  }
  KOVRA_CO_TRY(auto name, github::repo::parse_repository(source_text(install.source, "repository")));
  auto reading_token = github_account::read_token(service->mcp, services);
  KOVRA_CO_TRY(auto token, co_await std::move(reading_token));
  // No particular revision is asked for, hence the nullopt.
  auto resolving = resolve_studio_repository(service, std::move(token), std::move(name), std::nullopt);
  auto resolution = co_await std::move(resolving);
  std::optional<github::repo::Resolved> latest;
  if (resolution) {
    latest = std::move(resolution->resolved);
  } else if (resolution.error().code != github::kNoRelease) {
    co_return std::move(resolution).error();
  }
  const json::Value current = current_value(install);
  // Commits decide, not tags or version numbers. A tag moved to another commit counts as an
  // update, while a new tag on the installed commit does not. An install with no recorded commit
  // compares as empty text and so differs from any commit found.
  const bool update = latest && latest->commit != current.at("commit").get_string();
  json::Object reply;
  reply.emplace("repository", json::member_or_null(install.source.as_object(), "repository"));
  reply.emplace("current", current);
  reply.emplace("latest", revision_value(latest));
  reply.emplace("update", update);
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
