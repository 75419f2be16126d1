// A Studio folder into a package: walk, check, hash, write to the .partial, rename.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kovra/base/fd.hpp"
#include "kovra/studio_contract/icons.hpp"
#include "kovra/studio_package/manifest_rules.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::studio_package {
namespace {

// One file whole, or as much of it as shows it is over `limit`.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  return fd::read_up_to(file.get(), static_cast<std::size_t>(limit) + 1);
}

Result<FileMap> walk_folder(const std::filesystem::path& folder, std::vector<std::string>& skipped) {
  FileMap files;
  KOVRA_TRY_VOID(collect_files(folder, folder, files, skipped));
  // The packer writes its own record; one already at the top is neither packed nor counted.
  files.erase(kIntegrityName);
  if (files.empty()) return refused("Thư mục Studio trống.");
  if (files.size() > kMaxFiles) return refused("Studio có quá " + std::to_string(kMaxFiles) + " file.");
  if (files.find(kManifestName) == files.end()) {
    return refused(std::string("Thiếu ") + kManifestName + " ở thư mục gốc của Studio.");
  }
  return files;
}

// The digest of every file, each read whole once and dropped before the next.
Result<DigestMap> hash_files(const FileMap& files, const studio_contract::StudioManifest& manifest) {
  DigestMap digests;
  std::uint64_t total = 0;
  for (const auto& [name, path] : files) {
    KOVRA_TRY(const std::string bytes, read_file(path, kFileLimit));
    if (bytes.size() > kFileLimit) {
      return refused("File " + name + " vượt quá " + std::to_string(kFileLimit >> 20) + " MB.");
    }
    total += bytes.size();
    if (total > kTotalLimit) return refused("Studio vượt quá " + std::to_string(kTotalLimit >> 20) + " MB.");
    if (manifest.icon && *manifest.icon == name) {
      KOVRA_TRY_VOID(studio_contract::icon_data_url(name, bytes));
    }
    digests.emplace(name, sha256_hex(bytes));
  }
  return digests;
}

Result<std::string> integrity_bytes(const DigestMap& digests) {
  studio_contract::StudioIntegrity record;
  record.algorithm = "sha256";
  record.files = digests;
  std::string text;
  record.write_json_pretty(text, "  ");
  // The reader will hold the package to this record: what it could not read is not written.
  KOVRA_TRY_VOID(parse_integrity(text));
  return text;
}

}  // namespace

Result<PackResult> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& output) {
  PackResult result;
  KOVRA_TRY(const FileMap files, walk_folder(folder, result.skipped));
  KOVRA_TRY(const std::string manifest_text, read_file(files.at(kManifestName), kManifestLimit));
  KOVRA_TRY(const auto manifest, parse_manifest(manifest_text));
  KOVRA_TRY(const DigestMap digests, hash_files(files, manifest));
  KOVRA_TRY_VOID(validate_manifest(manifest, digests));
  KOVRA_TRY(const std::string integrity, integrity_bytes(digests));
  const auto temporary = partial_path(output);
  if (auto written = write_package(temporary, integrity, files, digests); !written) {
    ::unlink(temporary.c_str());
    return std::move(written).error();
  }
  if (::rename(temporary.c_str(), output.c_str()) != 0) return fd::os_error(errno);
  result.digest = sha256_hex(integrity);
  result.files = files.size();
  return result;
}

}  // namespace kovra::studio_package
