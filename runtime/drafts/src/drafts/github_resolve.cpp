// A Studio from GitHub: the release asset, or the source built and packed, into a checked plan.

#include "kovra/runtime/drafts/github_resolve.hpp"

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/github/account.hpp"
#include "kovra/runtime/drafts/studio_builder.hpp"
#include "kovra/runtime/github_account/github_account.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/github_releases.hpp"
#include "kovra/runtime/studios/install_plans.hpp"
#include "kovra/runtime/studios/plan_view.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_params.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_package/reading.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;
namespace sc = studio_contract;
using github::account::ResolvedToken;

// Turns a repository name and an optional reference into a checked package in a staging folder, a
// recorded install plan and a view of that plan. resolve_github settles the token, repository and
// commit, then stage has fetch_package download the release asset or, without one, has
// build_package fetch, compile and pack the source. These steps share one Fetch and meet at one
// package path. File work goes to the blocking pool. The plan is recorded last, so a failure on
// the way leaves no plan behind.
constexpr std::uint64_t kSourceArchiveLimit = 67108864;
// The entry and byte limits bound the extraction, apart from the download's own limit: an archive
// small enough to download can still unpack to far more files or bytes.
constexpr std::size_t kSourceEntryLimit = 2000;
constexpr std::uint64_t kSourceByteLimit = 67108864;
// Working names inside the staging folder. stage removes all three after a successful check, so a
// new working name needs its removal there too.
constexpr std::string_view kCheckFolder = "check";
constexpr std::string_view kSourceFolder = "source";
constexpr std::string_view kSourceArchive = "source.zip";

// What one resolve works with, shared by its steps.
struct Fetch {
  // The coroutines below take a Fetch by reference and read it after they resume, so it must
  // outlive them; resolve_github keeps it in its own frame until stage has ended.
  std::shared_ptr<studios::StudioService> service;
  std::shared_ptr<services::RuntimeServices> services;
  std::optional<ResolvedToken> token;
  studios::GithubResolution github;
  fs::path staging;

  // Both roads write here, the asset download and the packed source, so stage can unpack the
  // result without knowing which one ran.
  fs::path package() const { return staging / std::string(studios::kPackageFileName); }
};

// Where the package came from, as the install keeps it.
json::Value source_value(const github::repo::Resolved& resolved, bool reference_given) {
  json::Object source;
  source.emplace("kind", "github");
  source.emplace("repository", resolved.owner + "/" + resolved.repo);
  source.emplace("form", resolved.asset ? "release" : "source");
  // A resolution without a tag keeps the key, with null as its value.
  source.emplace("tag", resolved.tag ? json::Value(*resolved.tag) : json::Value(nullptr));
  source.emplace("commit", resolved.commit);
  // True when the request carried no reference. A request that names a tag gives false, even if
  // that tag is also the latest one.
  source.emplace("follows_latest", !reference_given);
  source.emplace("private", resolved.is_private);
  return source;
}

// "studio_github_build_failed: <file>: <message>" from the first problem the builder reported.
std::string build_failure_text(const BuilderAnswer& answer) {
  // A missing or non-string member becomes an empty text, so the failure always has its three
  // parts: file "core.ts" and message "bad type" end it with ": core.ts: bad type", while an empty
  // error list ends it with ": : ".
  auto text = [&](std::string_view name) -> std::string {
    if (answer.errors().empty()) return {};
    const auto* value = json::member(answer.errors().front(), name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
  };
  return std::string(kGithubBuildFailed) + ": " + text("file") + ": " + text("message");
}

// The source's manifest, read from its root; none there is no Studio.
Result<sc::StudioManifest> source_manifest(const fs::path& source) {
  const fs::path path = source / studio_package::kManifestName;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in the manifest's place counts as no
  // Studio, just as a missing file does. O_NOFOLLOW below refuses a link again at the open, in
  // case the entry changed in between.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return Error::coded(kGithubNoStudio);
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return fd::os_error(errno);
  // One byte more than the limit is asked for, so an oversized manifest can be told from one that
  // is exactly at the limit instead of arriving cut to an allowed length.
  KOVRA_TRY(auto text, fd::read_up_to(file.get(), studio_package::kManifestLimit + 1));
  return studio_package::parse_manifest(text);
}

// The source archive of the resolved commit, extracted into `source`.
async::Task<Result<fs::path>> fetch_source(const Fetch& fetch) {
  const fs::path archive = fetch.staging / std::string(kSourceArchive);
  const fs::path source = fetch.staging / std::string(kSourceFolder);
  auto downloading = github::client::download(
      fetch.github.client, github::repo::zipball_path(*fetch.github.client, fetch.github.resolved),
      studios::bearer(fetch.token), archive, kSourceArchiveLimit, std::string(github::client::kJsonAccept),
      fetch.services->blocking);
  auto downloaded = co_await std::move(downloading);
  // A download failure is passed on together with the token it was made with; an extraction
  // failure below has nothing to do with the token and is returned as it is.
  if (!downloaded) co_return github::account::machine_invalid(fetch.token, std::move(downloaded).error());
  auto extracting = async::run_blocking(fetch.services->blocking, [archive, source]() -> Result<void> {
    return github::repo::extract_zipball(archive, source, kSourceEntryLimit, kSourceByteLimit);
  });
  KOVRA_CO_TRY_VOID(co_await std::move(extracting));
  co_return source;
}

// The package built from the source: a worker core compiled by the builder, then the folder packed.
async::Task<Result<void>> build_package(const Fetch& fetch) {
  auto fetching = fetch_source(fetch);
  KOVRA_CO_TRY(const fs::path source, co_await std::move(fetching));
  // The manifest is read before anything is compiled, so a source without a Studio or with a
  // native core ends here without a builder run.
  auto reading = async::run_blocking(fetch.services->blocking, [source] { return source_manifest(source); });
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return studios::reply_failure(manifest.error());
  // A Studio without a core has nothing to compile and goes straight to packing.
  if (manifest->core) {
    if (manifest->core->kind == sc::StudioCoreKind::native) co_return Error::coded(kGithubSourceNative);
    auto building = build_folder(fetch.service, source);
    auto built = co_await std::move(building);
    // Two different failures: here the builder gave no usable answer, and build_folder has already
    // shaped the error for the reply. Below it did answer, but with ok false, and its first
    // reported problem becomes the text.
    if (!built) co_return std::move(built).error();
    if (!built->ok()) co_return Error::coded(kGithubBuildFailed, build_failure_text(*built));
  }
  // The package is written beside the source folder, not inside it, so the pack cannot take in its
  // own output.
  auto packing = async::run_blocking(fetch.services->blocking, [source, package = fetch.package()] {
    return studio_package::pack_folder(source, package);
  });
  auto packed = co_await std::move(packing);
  if (!packed) co_return studios::reply_failure(packed.error());
  co_return Result<void>();
}

// The release asset, or the package built from the source, into the staging folder.
async::Task<Result<void>> fetch_package(const Fetch& fetch) {
  // A release asset wins over the source; the source is built only when the resolution has no
  // asset.
  const auto& asset = fetch.github.resolved.asset;
  if (!asset) {
    auto building = build_package(fetch);
    co_return co_await std::move(building);
  }
  auto downloading = github::client::download(fetch.github.client, asset->url, studios::bearer(fetch.token),
                                              fetch.package(), studios::kReleaseAssetLimit,
                                              std::string(github::client::kAssetAccept), fetch.services->blocking);
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) co_return github::account::machine_invalid(fetch.token, std::move(downloaded).error());
  co_return Result<void>();
}

// Fetched and checked; on a failure the staging folder goes.
async::Task<Result<studio_package::UnpackedPackage>> stage(const Fetch& fetch) {
  auto fetching = fetch_package(fetch);
  auto fetched = co_await std::move(fetching);
  // The outcome of the fetch is moved into the job even when it failed, so the removal of the
  // staging folder happens on the blocking pool and in one place for both kinds of failure. The
  // lambda is mutable because it moves the error out of its captured result.
  auto checking = async::run_blocking(
      fetch.services->blocking,
      [fetched = std::move(fetched), staging = fetch.staging, package = fetch.package()]() mutable
      -> Result<studio_package::UnpackedPackage> {
        auto unpacked = fetched ? studio_package::unpack_package(package, staging / std::string(kCheckFolder))
                                : Result<studio_package::UnpackedPackage>(std::move(fetched).error());
        if (!unpacked) {
          studios::remove_dir_best_effort(staging);
          // An unpacking error is shaped for the reply here; a fetch error already has its final
          // form and passes unchanged.
          return fetched ? studios::reply_failure(unpacked.error()) : std::move(unpacked).error();
        }
        // The unpacked copy served the check alone. From here on the package file is what stays on
        // disk, and the manifest and digest travel in the returned value. After an asset download
        // there is no source folder or archive, so these removals tolerate missing entries.
        studios::remove_dir_best_effort(staging / std::string(kCheckFolder));
        studios::remove_dir_best_effort(staging / std::string(kSourceFolder));
        std::error_code ignored;
        fs::remove(staging / std::string(kSourceArchive), ignored);
        return unpacked;
      });
  co_return co_await std::move(checking);
}

// The five GitHub keys, each replacing a key of its name or else appended.
void add_github_keys(json::Value& view, const json::Value& source, const github::repo::Resolved& resolved) {
  auto& object = view.as_object();
  // Repository and form are copied from the source value that the plan keeps, so the view and the
  // recorded plan cannot disagree on them.
  object.insert_or_assign("repository", source.at("repository"));
  object.insert_or_assign("form", source.at("form"));
  object.insert_or_assign("private", resolved.is_private);
  object.insert_or_assign("tag", resolved.tag ? json::Value(*resolved.tag) : json::Value(nullptr));
  object.insert_or_assign("commit", resolved.commit);
}

}  // namespace

async::Task<Result<json::Value>> resolve_github(std::shared_ptr<studios::StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                protocol::StudioGithubResolve params) {
  auto reading_token = github_account::read_token(service->mcp, services);
  KOVRA_CO_TRY(auto token, co_await std::move(reading_token));
  KOVRA_CO_TRY(auto name, github::repo::parse_repository(params.repository));
  KOVRA_CO_TRY(auto reference, github::repo::check_reference(params.ref ? std::optional<std::string_view>(*params.ref)
                                                                         : std::nullopt));
  // Taken now because the reference is moved into the resolution on the next line, while
  // source_value needs the answer much later.
  const bool reference_given = reference.has_value();
  auto resolving = studios::resolve_studio_repository(service, token, std::move(name), std::move(reference));
  KOVRA_CO_TRY(auto github, co_await std::move(resolving));

  KOVRA_CO_TRY(auto plan_id, uuid::try_v4());
  auto making = async::run_blocking(services->blocking, [service, plan_id] {
    // Expired plans are cleared before a new staging folder is made, in the same blocking job.
    studios::expire_plans(service->install_plans, service->clock->now());
    // The plan's fresh id is part of the folder name, so two resolves of the same repository at
    // once do not share a folder.
    return studios::make_plan_staging(*service, "github-" + plan_id);
  });
  KOVRA_CO_TRY(auto staging, co_await std::move(making));

  const Fetch fetch{service, services, std::move(token), std::move(github), staging};
  auto staging_job = stage(fetch);
  // No cleanup is needed on this return: stage has already removed the staging folder when it
  // fails.
  KOVRA_CO_TRY(auto unpacked, co_await std::move(staging_job));
  // The store job holds a shared pointer to the package, so the manifest and digest it reads stay
  // alive for as long as the job does.
  auto package = std::make_shared<studio_package::UnpackedPackage>(std::move(unpacked));

  json::Value source = source_value(fetch.github.resolved, reference_given);
  auto view_job = [package, plan_id](store::Store::Locked& store) {
    return studios::plan_view(store.connection(), plan_id, package->manifest, package->digest);
  };
  auto viewing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(view_job));
  auto view = co_await std::move(viewing);
  if (!view) {
    // No plan will name the folder, so nothing would remove it before the next start.
    auto removing = async::run_blocking(services->blocking, [staging] { studios::remove_dir_best_effort(staging); });
    co_await std::move(removing);
    co_return std::move(view).error();
  }
  add_github_keys(*view, source, fetch.github.resolved);

  // Recorded before the view is returned, so the plan exists by the time a caller can act on its
  // id. The source value is moved away here, which is why the GitHub keys are added to the view
  // first.
  studios::record_plan(service->install_plans, studios::InstallPlan{plan_id, staging, fetch.package(),
                                                                    std::move(source), service->clock->now()});
  co_return std::move(view).value();
}

async::Task<Result<json::Value>> handle_github_resolve(std::shared_ptr<studios::StudioService> service,
                                                       std::shared_ptr<services::RuntimeServices> services,
                                                       json::Value params) {
  auto decoded = studios::decode_params(studios::Params::github_resolve, params);
  if (!decoded) co_return std::move(decoded).error();
  // The std::get depends on Params::github_resolve decoding to StudioGithubResolve; with another
  // alternative in the variant it would throw instead of returning an error.
  auto resolving = resolve_github(std::move(service), std::move(services),
                                  std::get<protocol::StudioGithubResolve>(std::move(*decoded)));
  co_return co_await std::move(resolving);
}

}  // namespace kovra::runtime::drafts
