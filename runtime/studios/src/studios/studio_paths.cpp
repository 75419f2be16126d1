// The folder names under the Studios root.

#include "kovra/runtime/studios/studio_paths.hpp"

#include <string>

#include "kovra/base/unicode.hpp"

#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/package_files.hpp"

namespace kovra::runtime::studios {

// Composes the paths of an install's data, backups, packages and releases, and of the kept and
// staging folders, all from the Studios root. Names that come from a caller go through
// check_component before they become part of a path, and a refused name gives an error instead of
// a path. The functions only join names, so a returned path says nothing about whether the folder
// exists. displayed_text stands apart: it decodes raw text and encodes it again.
std::string displayed_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // The loop header has no step because unicode::next moves i past what it has read.
  for (std::size_t i = 0; i < raw.size();) unicode::append(out, unicode::next(raw, i));
  return out;
}

// The check comes before the join because the path operator would accept separators, and an
// absolute component would replace the parent altogether.
Result<std::filesystem::path> join_component(const std::filesystem::path& parent, std::string_view component) {
  KOVRA_TRY_VOID(studio_package::check_component(component));
  return parent / std::string(component);
}

namespace {

Result<std::filesystem::path> install_dir(const StudioService& service, std::string_view install_id) {
  return join_component(service.root, install_id);
}

}  // namespace

Result<std::filesystem::path> data_dir(const StudioService& service, std::string_view install_id) {
  return data_dir(service.root, install_id);
}

// Takes the root itself, for callers that have no StudioService; the overload above goes through
// it, so both give the same folder.
Result<std::filesystem::path> data_dir(const std::filesystem::path& root, std::string_view install_id) {
  KOVRA_TRY(auto dir, join_component(root, install_id));
  return dir / "data";
}

Result<std::filesystem::path> backups_dir(const StudioService& service, std::string_view install_id) {
  KOVRA_TRY(auto dir, install_dir(service, install_id));
  return dir / "backups";
}

Result<std::filesystem::path> packages_dir(const StudioService& service, std::string_view install_id,
                                           std::string_view digest) {
  KOVRA_TRY(auto dir, install_dir(service, install_id));
  // Two names are checked on this path, the install id and then the digest:
  // root/<id>/packages/<digest>.
  return join_component(dir / "packages", digest);
}

Result<std::filesystem::path> releases_dir(const StudioService& service, std::string_view install_id) {
  KOVRA_TRY(auto dir, install_dir(service, install_id));
  return dir / "releases";
}

Result<std::filesystem::path> release_package_path(const std::filesystem::path& releases, std::string_view digest) {
  KOVRA_TRY_VOID(studio_package::check_component(digest));
  // The digest is checked without its suffix, which is a constant added afterwards to form a file
  // name in the releases folder.
  return releases / (std::string(digest) + std::string(kPackageSuffix));
}

// Named by the Studio's id, not an install id, under a fixed folder that sits beside the install
// folders.
Result<std::filesystem::path> kept_dir(const StudioService& service, std::string_view studio_id) {
  return join_component(service.root / std::string(kKeptFolder), studio_id);
}

std::filesystem::path staging_root(const StudioService& service) { return service.root / std::string(kStagingFolder); }

Result<std::filesystem::path> staging_dir(const StudioService& service, std::string_view name) {
  return join_component(staging_root(service), name);
}

}  // namespace kovra::runtime::studios
