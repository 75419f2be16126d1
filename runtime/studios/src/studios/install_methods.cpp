// The install methods of the Studio service.

#include "kovra/runtime/studios/install_methods.hpp"

#include <algorithm>
#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/localized_json.hpp"
#include "kovra/runtime/studios/package_install.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
namespace sc = studio_contract;

// The reply {studio, changed}, after the event of an install that changed something.
async::Task<Result<json::Value>> reply_installed(std::shared_ptr<services::RuntimeServices> services,
                                                 Result<InstallOutcome> outcome) {
  if (!outcome) co_return std::move(outcome).error();
  // An install that changed nothing still gets a normal reply, but no event, so listeners are not
  // told to refresh for nothing.
  if (outcome->changed) {
    // The id must be read here, before the studio value is moved into the reply below. The event
    // is published before the caller gets the reply.
    json::Object payload{{"id", outcome->studio.at("id")}, {"installed", true}};
    auto publishing = publish_studio_event(services::store_jobs(*services), kStudioChanged, std::move(payload));
    co_await std::move(publishing);
  }
  json::Object reply;
  reply.emplace("studio", std::move(outcome->studio));
  reply.emplace("changed", outcome->changed);
  co_return json::Value(std::move(reply));
}

json::Value modes_value(const sc::Surface& surface) {
  json::Array out;
  for (const auto mode : surface.modes) out.emplace_back(sc::surface_mode_name(mode));
  return out;
}

// The tags are copied because the manifest is const, then sorted, so the reply does not depend on
// the order in the manifest: "ru", "en" comes out as "en", "ru".
json::Value languages_value(const sc::StudioManifest& manifest) {
  std::vector<std::string> tags = manifest.locales;
  std::sort(tags.begin(), tags.end());
  json::Array out;
  for (auto& tag : tags) out.emplace_back(std::move(tag));
  return out;
}

Result<json::Value> resolve_view(const StudioService& service, const InstalledStudio& install) {
  // The package folder depends on the digest and so changes with each version, while the data
  // folder depends on the install id alone and is the same across updates.
  KOVRA_TRY(const fs::path root, packages_dir(service, install.id, install.digest));
  KOVRA_TRY(const fs::path data, data_dir(service, install.id));
  const auto& main = install.manifest.surfaces.main;
  json::Object out;
  out.emplace("id", install.id);
  out.emplace("studio_id", install.studio_id);
  out.emplace("version", install.version);
  out.emplace("digest", install.digest);
  out.emplace("root", root.string());
  out.emplace("data", data.string());
  out.emplace("entry", main.entry);
  out.emplace("name", localized_json(install.manifest.name));
  out.emplace("languages", languages_value(install.manifest));
  out.emplace("modes", modes_value(main));
  out.emplace("default", sc::surface_mode_name(main.default_mode));
  return json::Value(std::move(out));
}

}  // namespace

async::Task<Result<json::Value>> install_package_file(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      std::string path) {
  auto holding = service->install_lock.hold();
  // held keeps the install lock until this coroutine ends, so installs from files and from plans
  // run one at a time, including their events.
  auto held = co_await std::move(holding);
  // Both pointers are copied here, not moved, because services is needed again for the reply. The
  // source is recorded as a plain file.
  auto installing = install_package(service, services, fs::path(path), json::Value(json::Object{{"kind", "file"}}));
  auto outcome = co_await std::move(installing);
  auto replying = reply_installed(std::move(services), std::move(outcome));
  co_return co_await std::move(replying);
}

async::Task<Result<json::Value>> install_plan(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string plan_id) {
  // The plan leaves the table here, whatever follows: a second install of it finds none.
  auto plan = take_plan(service->install_plans, plan_id);
  // An unknown id, a plan removed by expiry and a plan already taken all look the same here and
  // give the same error.
  if (!plan) co_return Error::coded("studio_plan_expired");
  // The lock is awaited after the plan has left the table. While this install waits its turn,
  // expiry can no longer find the plan and delete the staging folder it needs.
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto installing = install_package(service, services, plan->package_file, plan->source);
  auto outcome = co_await std::move(installing);
  // The staging folder goes whether the install worked or not, since the plan cannot be used again
  // and expiry no longer knows of it. The outcome is examined only afterwards, so an error does
  // not skip the removal.
  auto removing = async::run_blocking(services->blocking, [dir = plan->staging_dir] { remove_dir_best_effort(dir); });
  co_await std::move(removing);
  auto replying = reply_installed(std::move(services), std::move(outcome));
  co_return co_await std::move(replying);
}

// Reads the stored install and describes it for opening: its paths, entry, name, languages and
// display modes. It does not take the install lock, so the answer reflects the row at the time of
// the read.
async::Task<Result<json::Value>> resolve_package(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string install_id) {
  auto reading = require_install(std::move(services), std::move(install_id));
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  co_return resolve_view(*service, *install);
}

}  // namespace kovra::runtime::studios
