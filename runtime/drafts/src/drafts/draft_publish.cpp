// The publish of a draft: check, stage, install, clean up.

#include "kovra/runtime/drafts/draft_publish.hpp"

#include <system_error>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/drafts/draft_check.hpp"
#include "kovra/runtime/drafts/publish_install.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/packing.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;

// `.staging/publish-<uuid>.qxstudio`, the folder made private with its parents.
Result<fs::path> staged_package_path(const studios::StudioService& service) {
  // A fresh name for each publish keeps it clear of files that an earlier one left behind.
  KOVRA_TRY(const auto name, uuid::try_v4());
  std::error_code ec;
  fs::create_directories(service.root, ec);
  // A root that already exists is no error; `ec` is set only when the folder cannot be made.
  if (ec) return Error::coded("io", fd::error_text(service.root.string(), ec));
  const fs::path staging = studios::staging_root(service);
  KOVRA_TRY_VOID(studios::ensure_private_dir(staging));
  return staging / ("publish-" + name + ".qxstudio");
}

// Takes away both the package and its partial file, since a failed packing may leave either.
// Errors are ignored, so that cleaning up cannot change the outcome of the publish.
void remove_staged(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(studio_package::partial_path(file), ignored);
}

// The install of the checked draft, under the install lock.
async::Task<Result<json::Object>> install_checked(std::shared_ptr<studios::StudioService> service,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  DraftCheckPassed passed, std::string project_id,
                                                  std::optional<std::string> conversation_id) {
  auto holding = service->install_lock.hold();
  // `held` keeps the lock until this coroutine ends. The lookup belongs under it: the installed
  // version read here must still be the current one when the install replaces it.
  auto held = co_await std::move(holding);
  auto looking = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [studio_id = passed.studio_id](store::Store::Locked& store) {
                                  return studios::find_install_by_studio_id(store.connection(), studio_id);
                                });
  auto installed = co_await std::move(looking);
  // Only a failed read ends here; an empty optional is a first install and is passed on as it is.
  if (!installed) co_return std::move(installed).error();
  // Folder work can block, so it runs on the blocking executor and not on the coroutine's own
  // thread.
  auto staging = async::run_blocking(services->blocking, [service] { return staged_package_path(*service); });
  auto file = co_await std::move(staging);
  // Up to here the package path has only been chosen, so an early return leaves no package to
  // remove.
  if (!file) co_return std::move(file).error();

  // `*file` is copied, not moved, because the removal below needs the path again.
  StagedPublish publish{passed.root,  *file, std::move(*installed), passed.manifest.version, std::move(project_id),
                        std::move(passed.report), std::move(conversation_id)};
  auto installing = install_staged_package(service, services, std::move(publish));
  // The outcome is not examined yet, so the staged files are removed after a failed install as
  // well as after a good one.
  auto outcome = co_await std::move(installing);
  auto removing = async::run_blocking(services->blocking, [file = *file] { remove_staged(file); });
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace

async::Task<Result<json::Object>> publish_draft(std::shared_ptr<studios::StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string project_id, std::optional<std::string> conversation_id) {
  // Taken before the check and held to the end, so the next publish starts its check only when
  // this one has finished. The order is publish lock, then install lock; code that takes both the
  // other way round could deadlock with this.
  auto taking = service->publish_lock.hold();
  auto publishing = co_await std::move(taking);
  auto checking = check_draft(service, services, project_id);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::move(checked).error();
  if (auto* failed = std::get_if<DraftCheckFailed>(&*checked)) {
    // A draft that fails its check is a normal result, not an error: the caller gets the failure's
    // details with `published` set to false.
    failed->failure.insert_or_assign("published", false);
    co_return std::move(failed->failure);
  }
  // `project_id` can be moved only now, as the check above took a copy.
  auto installing = install_checked(service, services, std::get<DraftCheckPassed>(std::move(*checked)),
                                    std::move(project_id), std::move(conversation_id));
  co_return co_await std::move(installing);
}

}  // namespace kovra::runtime::drafts
