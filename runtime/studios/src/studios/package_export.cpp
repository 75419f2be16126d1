// Exporting an installed Studio's package.

#include "kovra/runtime/studios/package_export.hpp"

#include <filesystem>
#include <utility>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/set_settings.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/packing.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// Finds or builds the package file of an installed Studio and replies with its path and a name to
// show for it. The install is read in a store job, then package_file does the disk work on the
// blocking executor. A file it has to build goes into the staging folder and is left there for
// whoever receives the path.
constexpr std::string_view kDamaged = "studio_package_damaged";

// Does not follow links, so a symbolic link is not a plain file even when it points to one. A
// missing path or a failed status also gives false.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The kept release when it is a file, else a fresh pack of the unpacked package whose digest
// must be the installed one.
Result<fs::path> package_file(const StudioService& service, const InstalledStudio& install,
                              const std::string& export_id) {
  KOVRA_TRY(const fs::path releases, releases_dir(service, install.id));
  KOVRA_TRY(const fs::path release, release_package_path(releases, install.digest));
  if (is_plain_file(release)) return release;
  KOVRA_TRY_VOID(ensure_private_dir(service.root));
  KOVRA_TRY_VOID(ensure_private_dir(staging_root(service)));
  // The fresh id in the name keeps two exports of the same install from writing to one file.
  KOVRA_TRY(const fs::path out, join_component(staging_root(service), "export-" + export_id + ".qxstudio"));
  KOVRA_TRY(const fs::path package, packages_dir(service, install.id, install.digest));
  auto packed = studio_package::pack_folder(package, out);
  if (!packed) return std::move(packed).error();
  // A different digest means the unpacked folder no longer yields the package that was installed.
  // The new file is removed so that it does not stay in staging.
  if (packed->digest != install.digest) {
    std::error_code ec;
    fs::remove(out, ec);
    return Error::coded(kDamaged);
  }
  return out;
}

}  // namespace

async::Task<Result<json::Value>> export_package(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string install_id) {
  auto job = [install_id](store::Store::Locked& store) -> Result<InstalledStudio> {
    KOVRA_TRY(auto install, get_install(store.connection(), install_id));
    // Turns the empty optional into an error inside the job, so the code after it has one failure
    // to check.
    if (!install) return not_installed();
    return std::move(*install);
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  KOVRA_CO_TRY(auto export_id, uuid::try_v4());
  // The install is copied because its id and version are still needed for the reply; the captured
  // service pointer keeps the service alive while the other thread works.
  auto packing = async::run_blocking(services->blocking, [service, install = *install, export_id] {
    return package_file(*service, install, export_id);
  });
  auto file = co_await std::move(packing);
  if (!file) co_return std::move(file).error();
  json::Object reply;
  reply["path"] = displayed_text(file->native());
  // Built from the install, not from the file on disk: studio id "notes" at version "1.2.0" gives
  // "notes-1.2.0.qxstudio", even when the path ends in an export id.
  reply["name"] = install->studio_id + "-" + install->version + ".qxstudio";
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
