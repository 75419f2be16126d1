// The draft check: the lookups under the store's lock, the build, then the validation in a
// private staging folder.

#include "kovra/runtime/drafts/draft_check.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/drafts/studio_builder.hpp"
#include "kovra/runtime/drafts/validate_studio.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::drafts {

namespace fs = std::filesystem;

namespace {

// Both values come out of one store job, so the id and the folder describe the same moment.
struct DraftFolder {
  std::string studio_id;
  fs::path root;
};

// What step two of the lookups finds about an installed Studio of the draft's id.
struct InstalledContext {
  // Data and digest stay empty when no installed Studio matches the draft, which is normal for a
  // new one; developer mode is read in either case.
  std::optional<fs::path> data;
  std::optional<std::string> trusted_digest;
  bool developer_mode = false;
};

// A project with no Studio and an archived project give the same code, so a caller cannot tell
// them apart. A project record without a text root is a different error, "project".
Result<DraftFolder> find_draft(store::Store::Locked& store, const std::string& project_id) {
  KOVRA_TRY(auto studio_id, store::studio_drafts::studio_of_project(store.connection(), project_id));
  if (!studio_id) return Error::coded("studio_draft_not_found");
  KOVRA_TRY(auto project, store::project_by_id(store, project_id));
  const auto* fields = project.if_object();
  const auto* archived = fields ? fields->if_contains("archived") : nullptr;
  // Only a boolean true counts as archived; a missing member or another type leaves the draft
  // usable.
  if (archived && archived->is_bool() && archived->get_bool()) return Error::coded("studio_draft_not_found");
  const auto* root = fields ? fields->if_contains("root") : nullptr;
  if (!root || !root->is_string()) return Error::coded("project");
  return DraftFolder{std::move(*studio_id), fs::path(std::string(root->get_string()))};
}

Result<std::string> read_manifest_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::coded("io", fd::error_text(file.string(), errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<studio_contract::StudioManifest> read_folder_manifest(const fs::path& folder) {
  KOVRA_TRY(auto text, read_manifest_text(folder / "studio.json"));
  return studio_package::parse_manifest(text);
}

// Gives a manifest error the shape of a one-item error list. Line and column are null because only
// the error's message is used here.
DraftCheckFailed manifest_failure(const Error& error) {
  json::Object item{{"file", "studio.json"}, {"line", nullptr}, {"column", nullptr}, {"message", error.message}};
  return {json::Object{{"stage", "manifest"}, {"errors", json::Array{std::move(item)}}}};
}

// The errors member is present even if the builder gave none; it is then null.
DraftCheckFailed build_failure(const BuilderAnswer& answer) {
  const auto* errors = answer.value.if_contains("errors");
  return {json::Object{{"stage", "build"}, {"errors", errors ? *errors : json::Value(nullptr)}}};
}

// The result points into `installs`, so that vector must outlive it and stay unchanged. Null
// covers a missing folder, an unreadable manifest and an id that is not installed: none of them is
// an error here. With several installs of one id, the first in the list wins.
const studios::InstalledStudio* find_install_for_folder(const std::vector<studios::InstalledStudio>& installs,
                                               const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return nullptr;
  auto manifest = read_folder_manifest(folder);
  if (!manifest) return nullptr;
  for (const auto& install : installs) {
    if (install.studio_id == manifest->id) return &install;
  }
  return nullptr;
}

Result<InstalledContext> installed_context(store::Store::Locked& store, const studios::StudioService& service,
                                           const fs::path& root) {
  InstalledContext out;
  KOVRA_TRY(auto installs, studios::list_installs(store.connection()));
  if (const auto* install = find_install_for_folder(installs, root)) {
    // From here on the key is the install's own id, not the Studio id that matched it.
    KOVRA_TRY(out.trusted_digest, store::studio_access::trusted_digest(store.connection(), install->id));
    KOVRA_TRY(auto data, studios::data_dir(service, install->id));
    out.data = std::move(data);
  }
  KOVRA_TRY(out.developer_mode, store::studio_access::developer_mode(store.connection()));
  return out;
}

// `.staging/validate-<uuid>` with its missing parents, the last two private to the owner.
Result<fs::path> make_check_folder(const studios::StudioService& service) {
  KOVRA_TRY(const std::string id, uuid::try_v4());
  // A fresh UUID for each check keeps two checks running at once out of each other's folder.
  KOVRA_TRY(fs::path folder, studios::staging_dir(service, "validate-" + id));
  std::error_code ec;
  fs::create_directories(service.root, ec);
  if (ec) return Error::coded("io", fd::error_text(service.root.string(), ec));
  // The parent comes first because the check's folder lies inside it; the service root above them
  // is created with ordinary permissions.
  KOVRA_TRY_VOID(studios::ensure_private_dir(folder.parent_path()));
  KOVRA_TRY_VOID(studios::ensure_private_dir(folder));
  return folder;
}

}  // namespace

// An Error means the check could not be carried out, while a DraftCheckFailed outcome means it ran
// and the draft is at fault. Cheap steps come first, so a broken manifest or a changed id ends the
// check before anything is built or a folder is made.
async::Task<Result<DraftCheckOutcome>> check_draft(std::shared_ptr<studios::StudioService> studio,
                                                   std::shared_ptr<services::RuntimeServices> services,
                                                   std::string project_id) {
  auto jobs = services::store_jobs(*services);
  // Each job is made before it is awaited: a lambda temporary inside the co_await is freed twice
  // by the compiler the project builds with.
  auto finding = store::run_job(jobs, store::JobKind::read,
                                [project_id](store::Store::Locked& store) { return find_draft(store, project_id); });
  auto draft = co_await std::move(finding);
  if (!draft) co_return std::move(draft).error();

  auto manifest = read_folder_manifest(draft->root);
  if (!manifest) co_return DraftCheckOutcome(manifest_failure(manifest.error()));
  // The id in studio.json must still be the one the store ties to this project. If the store says
  // `a.b` and the file now says `a.c`, the check stops here.
  if (manifest->id != draft->studio_id) co_return Error::coded("studio_draft_id_changed");
  // Only a worker core is built from the folder; a native core, or none, goes to validation as it
  // stands.
  if (manifest->core && manifest->core->kind == studio_contract::StudioCoreKind::worker) {
    auto building = build_folder(studio, draft->root);
    auto built = co_await std::move(building);
    if (!built) co_return std::move(built).error();
    if (!built->ok()) co_return DraftCheckOutcome(build_failure(*built));
  }

  // Made only after the build, so the earlier returns have nothing to remove. From here on, each
  // way out has to delete the folder.
  auto folder = make_check_folder(*studio);
  if (!folder) co_return std::move(folder).error();
  // A second, separate job, so the store is not held during the build. The root is copied into the
  // lambda because `draft` is still needed below.
  auto reading = store::run_job(
      jobs, store::JobKind::read,
      [studio, root = draft->root](store::Store::Locked& store) { return installed_context(store, *studio, root); });
  auto installed = co_await std::move(reading);
  if (!installed) {
    studios::remove_dir_best_effort(*folder);
    co_return std::move(installed).error();
  }
  ValidateInputs inputs{.path = draft->root,
                        .temporary_folder = *folder,
                        .existing_data = installed->data,
                        .native_allowed = installed->developer_mode,
                        .trusted_digest = installed->trusted_digest,
                        .studio_root = studio->root,
                        .fetcher = nullptr,
                        .store_sql = studio->store_sql};
  auto validating = validate(std::move(inputs));
  auto report = co_await std::move(validating);
  // The report is held in memory, so the folder can go before the findings are rendered, whether
  // the draft passed or not.
  studios::remove_dir_best_effort(*folder);

  // Outcomes are built before they are returned: a braced list inside a co_return is miscompiled
  // by the compiler the project builds with.
  json::Object rendered = report.to_json();
  DraftCheckOutcome outcome;
  if (report.passed()) {
    outcome = DraftCheckPassed{std::move(draft->studio_id), std::move(draft->root), std::move(*manifest),
                               std::move(rendered)};
  } else {
    // The stage member tells a reader what else to expect: "manifest" and "build" come with
    // `errors`, "validate" with the whole `report`.
    json::Object failure;
    failure["stage"] = "validate";
    failure["report"] = std::move(rendered);
    outcome = DraftCheckFailed{std::move(failure)};
  }
  co_return outcome;
}

}  // namespace kovra::runtime::drafts
