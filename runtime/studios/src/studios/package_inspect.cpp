// Making an install plan from a chosen package file.

#include "kovra/runtime/studios/package_inspect.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_plans.hpp"
#include "kovra/runtime/studios/plan_view.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/reading.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCheckFolder = "check";

// Copies the chosen file into the staging folder and checks it there; the staging folder goes
// with a refused package, and only the checked copy stays with an accepted one.
Result<studio_package::UnpackedPackage> stage(const fs::path& source, const fs::path& staging) {
  auto unpacked = studio_package::copy_and_unpack(source, staging / std::string(kPackageFileName),
                                                  staging / std::string(kCheckFolder));
  if (!unpacked) {
    remove_dir_best_effort(staging);
    return reply_failure(unpacked.error());
  }
  remove_dir_best_effort(staging / std::string(kCheckFolder));
  return unpacked;
}

}  // namespace

async::Task<Result<json::Value>> inspect_package(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string path) {
  KOVRA_CO_TRY(auto plan_id, uuid::try_v4());
  // Expired plans go first, their folders with them: file work, so on the blocking pool.
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  auto making = async::run_blocking(services->blocking, [service, plan_id] {
    expire_plans(service->install_plans, service->clock->now());
    return make_plan_staging(*service, "file-" + plan_id);
  });
  auto made = co_await std::move(making);
  if (!made) co_return std::move(made).error();
  const fs::path staging = std::move(made).value();

  auto staging_job =
      async::run_blocking(services->blocking, [source = fs::path(path), staging] { return stage(source, staging); });
  auto staged = co_await std::move(staging_job);
  if (!staged) co_return std::move(staged).error();
  auto package = std::make_shared<studio_package::UnpackedPackage>(std::move(staged).value());

  auto view_job = [package, plan_id](store::Store::Locked& store) {
    return plan_view(store.connection(), plan_id, package->manifest, package->digest);
  };
  auto viewing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(view_job));
  auto view = co_await std::move(viewing);
  if (!view) {
    // No plan will name the folder, so nothing would ever remove it before the next start.
    auto removing = async::run_blocking(services->blocking, [staging] { remove_dir_best_effort(staging); });
    co_await std::move(removing);
    co_return std::move(view).error();
  }

  record_plan(service->install_plans,
              InstallPlan{plan_id, staging, staging / std::string(kPackageFileName), json::Object{{"kind", "file"}},
                          service->clock->now()});
  co_return std::move(view).value();
}

}  // namespace kovra::runtime::studios
