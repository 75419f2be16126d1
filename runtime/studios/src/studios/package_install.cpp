// The installation of a Studio package.

#include "kovra/runtime/studios/package_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_commit.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_package::UnpackedPackage;

constexpr std::string_view kUnpackedFolder = "package";
constexpr std::string_view kIntegrityFile = "integrity.json";

struct Staging {
  fs::path dir;
  fs::path package_file;
  fs::path unpacked;
};

// The Studios root and `.staging` private; the installation's own folder is made by the intake.
Result<Staging> staging_paths(const StudioService& service) {
  KOVRA_TRY(auto name, uuid::try_v4());
  std::error_code ec;
  fs::create_directories(service.root, ec);
  if (ec) return Error("io", service.root.string() + ": " + ec.message());
  KOVRA_TRY_VOID(ensure_private_dir(staging_root(service)));
  KOVRA_TRY(auto dir, staging_dir(service, name));
  return Staging{dir, dir / std::string(kPackageFileName), dir / std::string(kUnpackedFolder)};
}

Result<UnpackedPackage> stage(const fs::path& source, const Staging& staging) {
  auto unpacked = studio_package::stage_and_unpack(staging.dir, source, staging.package_file, staging.unpacked);
  if (!unpacked) return reply_failure(unpacked.error());
  KOVRA_TRY_VOID(check_core_platform(unpacked->manifest, staging.unpacked));
  return unpacked;
}

bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The installed package is the staged one, and its folder still holds its integrity record.
bool same_package_installed(const StudioService& service, const InstalledStudio& installed,
                            const UnpackedPackage& package) {
  if (installed.digest != package.digest) return false;
  auto dir = packages_dir(service, installed.id, installed.digest);
  return dir && regular_file_at(*dir / std::string(kIntegrityFile));
}

// What this build cannot carry out yet is refused before anything outside the staging folder
// changes: migrating data stores, taking back data kept by an uninstall, and
// replacing a Studio whose core might be serving a call.
Result<void> check_supported(const StudioService& service, const UnpackedPackage& package,
                             const std::optional<InstalledStudio>& previous) {
  const auto& manifest = package.manifest;
  if (!manifest.stores.empty()) return rpc::service_error("feature_unavailable");
  if (previous && (previous->manifest.core || !previous->manifest.stores.empty())) {
    return rpc::service_error("feature_unavailable");
  }
  if (!previous) {
    KOVRA_TRY(const fs::path kept, kept_dir(service, manifest.id));
    std::error_code ec;
    if (fs::symlink_status(kept, ec).type() != fs::file_type::not_found) {
      return rpc::service_error("feature_unavailable");
    }
  }
  return {};
}

// The package's integrity record, then each skill it lists checked against it.
Result<std::vector<agent_skills::SkillRevision>> read_skills(const UnpackedPackage& package,
                                                             std::string_view install_id, const fs::path& dir) {
  std::string text;
  {
    std::ifstream in(dir / std::string(kIntegrityFile), std::ios::binary);
    if (!in) return Error("io", (dir / std::string(kIntegrityFile)).string() + ": cannot be read");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto integrity = studio_package::parse_integrity(text);
  if (!integrity) return reply_failure(integrity.error());
  return read_studio_skills(package.manifest, install_id, dir, integrity->files);
}

void log_release_not_kept(std::string_view install_id, const Error& failure) {
  logging::event(logging::Level::warn,
                 json::Object{{"event", "studio_release_not_kept"},
                              {"install", std::string(install_id)},
                              {"error", logging::redact(studio_package::error_text(failure))}});
}

// Everything after the package was staged: the lookup, the commit and the release.
async::Task<Result<InstallOutcome>> install_staged(std::shared_ptr<StudioService> service,
                                                   std::shared_ptr<services::RuntimeServices> services,
                                                   std::shared_ptr<const UnpackedPackage> package, Staging staging,
                                                   std::optional<json::Value> source) {
  auto jobs = services::store_jobs(*services);
  auto looking = store::run_job(jobs, store::JobKind::read, [package](store::Store::Locked& store) {
    return find_install_by_studio_id(store.connection(), package->manifest.id);
  });
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  const std::optional<InstalledStudio> previous = std::move(found).value();
  if (previous && same_package_installed(*service, *previous, *package)) {
    co_return InstallOutcome{previous->to_json(), false};
  }
  KOVRA_CO_TRY_VOID(check_supported(*service, *package, previous));

  std::string install_id;
  if (previous) {
    install_id = previous->id;
  } else {
    KOVRA_CO_TRY(install_id, uuid::try_v4());
  }
  auto reading = async::run_blocking(services->blocking, [package, install_id, dir = staging.unpacked] {
    return read_skills(*package, install_id, dir);
  });
  auto skills = co_await std::move(reading);
  if (!skills) co_return std::move(skills).error();
  auto committing = commit_install(service, services, package, staging.unpacked, install_id,
                                   std::move(skills).value(), std::move(source));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::move(committed).error();
  InstallOutcome outcome{std::move(committed).value(), true};

  auto keeping = keep_release(service, services, install_id, package, staging.package_file, {}, {});
  auto kept = co_await std::move(keeping);
  if (!kept) log_release_not_kept(install_id, kept.error());
  co_return outcome;
}

}  // namespace

Result<void> check_core_platform(const studio_contract::StudioManifest& manifest, const fs::path& package_dir) {
  if (!manifest.core || manifest.core->kind != studio_contract::StudioCoreKind::native) return {};
  const std::string entry = manifest.core->entry_for(studio_contract::current_platform_key());
  auto program = studio_package::join_package_path(package_dir, entry);
  if (!program || !regular_file_at(*program)) return rpc::service_error("studio_core_platform_missing");
  std::error_code ec;
  fs::permissions(*program, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error("io", program->string() + ": " + ec.message());
  return {};
}

async::Task<Result<InstallOutcome>> install_package(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    fs::path package_file, std::optional<json::Value> source) {
  auto preparing = async::run_blocking(services->blocking, [service] { return staging_paths(*service); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared).error();
  const Staging staging = std::move(prepared).value();

  auto staging_job = async::run_blocking(services->blocking,
                                         [package_file, staging] { return stage(package_file, staging); });
  auto staged = co_await std::move(staging_job);
  Result<InstallOutcome> outcome = Error("studio", "not installed");
  if (staged) {
    auto package = std::make_shared<const UnpackedPackage>(std::move(staged).value());
    auto installing = install_staged(service, services, std::move(package), staging, std::move(source));
    outcome = co_await std::move(installing);
  } else {
    outcome = std::move(staged).error();
  }
  auto removing = async::run_blocking(services->blocking, [dir = staging.dir] { remove_dir_best_effort(dir); });
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace kovra::runtime::studios
