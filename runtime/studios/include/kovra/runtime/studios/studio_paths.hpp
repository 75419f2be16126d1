#pragma once
// The names of the folders under the Studios root. Pure joins that touch no file; each id, digest
// or plan text is joined as one path component, and a text that is not one (empty, ".", "..", or
// holding "/" or NUL) is refused, so no path is ever built from a text that could walk elsewhere.
//
//   <root>/.staging/<name>/                  a plan's or an install's transient staging folder
//   <root>/.kept/<studio id>/                data kept by an uninstall that asked to keep it
//   <root>/<install>/packages/<digest>/      the unpacked package of the installed version
//   <root>/<install>/releases/<digest>.qxstudio
//   <root>/<install>/data/                   the install's data, its stores in data/stores
//   <root>/<install>/backups/

#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kKeptFolder = ".kept";
inline constexpr std::string_view kPackageFileName = "package.qxstudio";
inline constexpr std::string_view kPackageSuffix = ".qxstudio";
inline constexpr std::string_view kIntegrityFile = "integrity.json";

// A name or path as text: sequences that are not UTF-8 become U+FFFD.
std::string displayed_text(std::string_view raw);

// `parent` / `component`, or the invalid-input failure of a text that is not one component.
Result<std::filesystem::path> join_component(const std::filesystem::path& parent, std::string_view component);

Result<std::filesystem::path> data_dir(const StudioService& service, std::string_view install_id);
// The same folder under a Studios root (`studios_root`), for callers that hold no service.
Result<std::filesystem::path> data_dir(const std::filesystem::path& root, std::string_view install_id);
Result<std::filesystem::path> backups_dir(const StudioService& service, std::string_view install_id);
Result<std::filesystem::path> packages_dir(const StudioService& service, std::string_view install_id,
                                           std::string_view digest);
Result<std::filesystem::path> releases_dir(const StudioService& service, std::string_view install_id);
Result<std::filesystem::path> release_package_path(const std::filesystem::path& releases, std::string_view digest);
Result<std::filesystem::path> kept_dir(const StudioService& service, std::string_view studio_id);

// <root>/.staging, and a staging folder in it.
std::filesystem::path staging_root(const StudioService& service);
Result<std::filesystem::path> staging_dir(const StudioService& service, std::string_view name);

}  // namespace kovra::runtime::studios
