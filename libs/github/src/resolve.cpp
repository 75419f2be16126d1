// Resolving a repository and a reference to a commit, and a release to its one package asset.

#include "kovra/github/failures.hpp"
#include "kovra/github/repository.hpp"

namespace kovra::github::repo {
namespace {

using Json = std::optional<json::Value>;

const json::Value* member(const std::optional<json::Value>& value, std::string_view name) {
  if (!value) return nullptr;
  const auto* object = value->if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

std::optional<std::string> text_member(const std::optional<json::Value>& value, std::string_view name) {
  const auto* found = member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// The release's one asset ending with `suffix`, none, or the failure of its choice.
Result<std::optional<Asset>> pick_asset(const client::Client& client, const RepositoryName& name,
                                        const json::Value& release, std::string_view suffix, std::uint64_t limit) {
  using Picked = std::optional<Asset>;
  const json::Value* chosen = nullptr;
  const auto* object = release.if_object();
  const auto* assets = object == nullptr ? nullptr : object->if_contains("assets");
  if (assets != nullptr && assets->is_array()) {
    for (const auto& asset : assets->get_array()) {
      const auto* entry = asset.if_object();
      const auto* asset_name = entry == nullptr ? nullptr : entry->if_contains("name");
      if (asset_name == nullptr || !asset_name->is_string()) continue;
      if (!std::string_view(asset_name->get_string()).ends_with(suffix)) continue;
      if (chosen != nullptr) return Error::coded(kAssetsAmbiguous);
      chosen = &asset;
    }
  }
  if (chosen == nullptr) return Picked();
  const auto& entry = chosen->get_object();
  const auto id = json::non_negative(entry.if_contains("id"));
  if (!id) return unreachable();
  const auto size = json::non_negative(entry.if_contains("size")).value_or(0);
  if (size > limit) return Error::coded(kTooLarge);
  return Picked(Asset{std::string(client.endpoints.api) + "/repos/" + name.owner + "/" + name.repo +
                          "/releases/assets/" + std::to_string(*id),
                      size});
}

}  // namespace

async::Task<Result<Resolved>> resolve(std::shared_ptr<const client::Client> client, client::Token token,
                                      RepositoryName name, std::optional<std::string> reference,
                                      std::string suffix, std::uint64_t asset_limit) {
  const std::string base = "/repos/" + name.owner + "/" + name.repo;
  auto get = [&](std::string path) { return client::get_json(client, std::move(path), token); };

  auto asking_repository = get(base);
  KOVRA_CO_TRY(Json repository, co_await std::move(asking_repository));
  if (!repository) co_return token ? Error::coded(kNoAccess) : Error::coded(kRepositoryNotFound);
  const auto* is_private = member(repository, "private");

  const bool commit_reference = reference && is_commit_sha(*reference);
  Json release;
  if (reference && !commit_reference) {
    KOVRA_CO_TRY(auto path, encode_tag(*reference));
    auto asking = get(base + "/releases/tags/" + path);
    KOVRA_CO_TRY(Json found, co_await std::move(asking));
    release = std::move(found);
  } else if (!reference) {
    auto asking = get(base + "/releases/latest");
    KOVRA_CO_TRY(Json found, co_await std::move(asking));
    if (!found) co_return Error::coded(kNoRelease);
    release = std::move(found);
  }

  std::optional<std::string> tag = text_member(release, "tag_name");
  if (!tag && reference && !commit_reference) tag = reference;
  const std::optional<std::string> target = tag ? tag : reference;
  if (!target) co_return Error::coded(kReferenceInvalid);

  KOVRA_CO_TRY(auto encoded, encode_tag(*target));
  if (!is_commit_sha(*target)) {
    auto asking = get(base + "/git/ref/tags/" + encoded);
    KOVRA_CO_TRY(Json found, co_await std::move(asking));
    if (!found) co_return Error::coded(kReferenceNotFound);
  }
  auto asking_commit = get(base + "/commits/" + encoded);
  KOVRA_CO_TRY(Json commit, co_await std::move(asking_commit));
  const auto sha = text_member(commit, "sha");
  if (!sha || !is_commit_sha(*sha)) co_return Error::coded(kReferenceNotFound);

  Resolved out;
  out.owner = name.owner;
  out.repo = name.repo;
  out.commit = *sha;
  out.tag = tag;
  out.is_private = is_private != nullptr && is_private->is_bool() && is_private->get_bool();
  if (release) {
    KOVRA_CO_TRY(auto asset, pick_asset(*client, name, *release, suffix, asset_limit));
    out.asset = std::move(asset);
  }
  co_return out;
}

}  // namespace kovra::github::repo
