// The stages of a validation in their order; each writes its own findings.

#include "kovra/runtime/drafts/validate_studio.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/drafts/check_core.hpp"
#include "kovra/runtime/drafts/migration_check.hpp"
#include "kovra/runtime/drafts/skill_mentions.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_package/reading.hpp"

namespace kovra::runtime::drafts {

namespace fs = std::filesystem;

namespace {

// Takes a studio, given as a folder or a package, through the validation stages and gathers their
// findings in one report. open_package produces the Unpacked value that the skills, migration and
// core stages read. If it fails, validation ends there; a failure in reading the skills does not
// stop the later stages. Order matters: the migration check yields the data folder the core is
// tried on, and the core yields the action names that skill mentions are checked against.
struct Unpacked {
  fs::path folder;
  studio_contract::StudioManifest manifest;
  std::map<std::string, std::string> files;  // the integrity record's
};

Result<std::string> read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, with no line-ending translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::coded("io", fd::error_text(path.string(), errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw on a missing or unreadable path but gives false, so
  // such a path goes on to unpack_package as if it were a package.
  return fs::is_directory(path, ec);
}

// The manifest stage: the package made (a folder is packed first), unpacked and its integrity
// record read. None when any of it failed, with the failure in the report.
std::optional<Unpacked> open_package(ValidationReport& report, const ValidateInputs& in) {
  fs::path package = in.path;
  // A folder is packed and then unpacked again, so both kinds of input follow one path from here
  // and both get a digest.
  if (is_folder(in.path)) {
    package = in.temporary_folder / "package.qxstudio";
    if (auto packed = studio_package::pack_folder(in.path, package); !packed) {
      report.problem(kManifestStage, packed.error());
      return std::nullopt;
    }
  }
  const fs::path folder = in.temporary_folder / "package";
  auto unpacked = studio_package::unpack_package(package, folder);
  if (!unpacked) {
    report.problem(kManifestStage, unpacked.error());
    return std::nullopt;
  }
  // Naming the stage adds it to the report even when it has no finding.
  report.stage(kManifestStage);
  // Digest and studio are set before the integrity record is read, so a report that fails on that
  // record still says which package it is about.
  report.digest = unpacked->digest;
  // This must stay a copy, because the manifest is moved into the returned value at the end.
  report.studio = unpacked->manifest;
  auto text = read_file(folder / std::string(studios::kIntegrityFile));
  if (!text) {
    report.problem(kManifestStage, text.error());
    return std::nullopt;
  }
  auto integrity = studio_package::parse_integrity(*text);
  if (!integrity) {
    report.problem(kManifestStage, integrity.error());
    return std::nullopt;
  }
  return Unpacked{folder, std::move(unpacked->manifest), std::move(integrity->files)};
}

std::vector<agent_skills::SkillRevision> read_skills(ValidationReport& report, const Unpacked& package) {
  auto skills = studios::read_studio_skills(package.manifest, kCheckInstallId, package.folder, package.files);
  // A failure is recorded and an empty list returned, which validate treats like a studio without
  // skills: no mention check is reported as skipped.
  if (!skills) {
    report.problem(kSkillsStage, skills.error());
    return {};
  }
  report.stage(kSkillsStage);
  return std::move(*skills);
}

// The core stage: the trial run when it may run, else the reason it did not.
async::Task<std::optional<std::vector<tools_mcp::CatalogTool>>> try_core(ValidationReport& report,
                                                                         const ValidateInputs& in,
                                                                         const Unpacked& package,
                                                                         const std::optional<fs::path>& data) {
  const auto& core = package.manifest.core;
  // The reasons are tested in a fixed order and the first that applies is reported: no core, then
  // no data folder, then a native core that is not allowed.
  if (!core) {
    report.skip(kCoreStage, kNoCoreReason);
    co_return std::nullopt;
  }
  if (!data) {
    report.skip(kCoreStage, kNoStoresReason);
    co_return std::nullopt;
  }
  // Two empty optionals compare equal, so the first test keeps an absent trusted digest from
  // matching an absent report digest.
  const bool trusted = in.trusted_digest && in.trusted_digest == report.digest;
  // A worker core passes whatever the settings; other kinds need native_allowed or a matching
  // digest.
  if (core->kind != studio_contract::StudioCoreKind::worker && !in.native_allowed && !trusted) {
    report.skip(kCoreStage, kNativeNotAllowedReason);
    co_return std::nullopt;
  }
  CoreCheckInputs trial{.package_folder = package.folder,
                        .data_folder = *data,
                        .manifest = package.manifest,
                        .core = *core,
                        .studio_root = in.studio_root,
                        .fetcher = in.fetcher};
  co_return co_await check_core(std::move(trial), report);
}

std::vector<std::string> action_names(const std::vector<tools_mcp::CatalogTool>& actions) {
  std::vector<std::string> out;
  out.reserve(actions.size());
  for (const auto& action : actions) out.push_back(action.name);
  return out;
}

}  // namespace

async::Task<ValidationReport> validate(ValidateInputs in) {
  ValidationReport report;
  std::error_code ec;
  // Made absolute first, because the package, the unpacked folder and the migration check all use
  // paths based on it.
  in.temporary_folder = fs::absolute(in.temporary_folder, ec);
  auto package = open_package(report, in);
  if (!package) co_return report;
  const auto skills = read_skills(report, *package);
  const auto data = check_migrations(report, MigrationCheckInputs{.manifest = package->manifest,
                                                                   .package_folder = package->folder,
                                                                   .files = package->files,
                                                                   .temporary_folder = in.temporary_folder,
                                                                   .existing_data = in.existing_data,
                                                                   .road = in.store_sql});
  const auto actions = co_await try_core(report, in, *package, data);
  // Mentions can be checked only against a known action list. Without one, the skip reason joins
  // the skills stage and leaves findings already there in place; without skills there is nothing
  // to report.
  if (actions) {
    check_skill_mentions(report, skills, action_names(*actions));
  } else if (!skills.empty()) {
    report.skip(kSkillsStage, kMentionsNotCheckedReason);
  }
  // Every validation that gets past the manifest stage reports the interface stage as skipped.
  report.skip(kInterfaceStage, kInterfaceReason);
  co_return report;
}

}  // namespace kovra::runtime::drafts
