// Packing and installing a checked draft.

#include "kovra/runtime/drafts/publish_install.hpp"

#include <utility>

#include "kovra/runtime/drafts/publish_version.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/package_install.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/packing.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;

// Packs a checked draft, installs it and announces the change, or answers that the same package is
// already installed. install_staged_package packs through pack_async and compares the digest with
// the one in the check's report, then with the installed one, and only then chooses a version.
// Both comparisons must use this first pack, because a new version number rewrites the manifest
// and calls for a second pack. The check's report travels along and is part of both kinds of
// answer.
async::Task<Result<std::string>> pack_async(async::Executor pool, fs::path folder, fs::path file) {
  auto packing = async::run_blocking(std::move(pool), [folder = std::move(folder), file = std::move(file)]()
                                                          -> Result<std::string> {
    KOVRA_TRY(auto packed, studio_package::pack_folder(folder, file));
    return std::move(packed.digest);
  });
  co_return co_await std::move(packing);
}

// The digest the check validated; a report without one validated no package.
bool checked_digest(const json::Object& report, std::string_view digest) {
  const auto* checked = report.if_contains("digest");
  return checked != nullptr && checked->is_string() && checked->get_string() == digest;
}

// The answer when nothing was installed: version and studio describe the installation that is
// already there.
json::Object unchanged(const studios::InstalledStudio& installed, json::Object report) {
  json::Object out;
  out.emplace("published", false);
  out.emplace("unchanged", true);
  out.emplace("version", installed.version);
  out.emplace("studio", installed.to_json());
  out.emplace("report", std::move(report));
  return out;
}

}  // namespace

async::Task<Result<json::Object>> install_staged_package(std::shared_ptr<studios::StudioService> service,
                                                         std::shared_ptr<services::RuntimeServices> services,
                                                         StagedPublish publish) {
  auto first = co_await pack_async(services->blocking, publish.folder, publish.package_file);
  if (!first) co_return std::move(first).error();
  // Stops a draft whose content changed after the check, since the report would then speak of a
  // different package.
  if (!checked_digest(publish.report, *first)) co_return Error::coded(kDraftChanged);
  // Compared before a version is chosen, so publishing identical content again does not raise the
  // number.
  if (publish.installed && publish.installed->digest == *first) {
    co_return unchanged(*publish.installed, std::move(publish.report));
  }

  std::optional<std::string> installed_version;
  if (publish.installed) installed_version = publish.installed->version;
  auto version = next_publish_version(publish.draft_version, installed_version);
  if (!version) co_return std::move(version).error();
  // With 1.2.0 installed, a draft at 1.2.0 becomes 1.2.1 and is packed again; a draft at 1.3.0
  // keeps its number and the first pack is installed.
  if (*version != publish.draft_version) {
    // The draft carries the version it is installed as; what changes is that member alone.
    auto renumbering = async::run_blocking(services->blocking, [folder = publish.folder, number = *version] {
      return set_manifest_version(folder, number);
    });
    auto renumbered = co_await std::move(renumbering);
    if (!renumbered) co_return std::move(renumbered).error();
    // Packed to the same path, so the install below picks up the renumbered package. This digest
    // is not compared with the report, as the manifest has just been changed on purpose.
    auto second = co_await pack_async(services->blocking, publish.folder, publish.package_file);
    if (!second) co_return std::move(second).error();
  }

  json::Object source{{"kind", "draft"}, {"project_id", publish.project_id}};
  auto installing = studios::install_package(service, services, publish.package_file, json::Value(std::move(source)),
                                             std::move(publish.conversation_id));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::move(installed).error();

  json::Object event{{"id", installed->studio.at("id")}, {"installed", true}};
  auto publishing = studios::publish_studio_event(services::store_jobs(*services), studios::kStudioChanged,
                                                  std::move(event));
  // Sent only after a successful install. Its outcome is not looked at, so the install counts as
  // published either way.
  co_await std::move(publishing);
  json::Object out;
  out.emplace("published", true);
  out.emplace("version", std::move(*version));
  out.emplace("studio", std::move(installed->studio));
  out.emplace("report", std::move(publish.report));
  co_return out;
}

}  // namespace kovra::runtime::drafts
