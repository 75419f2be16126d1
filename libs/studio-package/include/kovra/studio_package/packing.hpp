#pragma once
// The packer: a Studio folder on disk into one `.qxstudio` package, the integrity record first and
// then every file in byte order of its package path. It applies to the folder the checks the
// reader applies to a package (names, links, sizes, the manifest and its rules), so what packs
// reads back.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::studio_package {

// Package path → the file on disk, in byte order of the paths.
using FileMap = std::map<std::string, std::filesystem::path>;
// Package path → SHA-256 of its bytes (64 lowercase hex), in the same order.
using DigestMap = std::map<std::string, std::string>;

struct PackResult {
  std::string digest;                // sha256_hex of the integrity.json bytes packed
  std::size_t files = 0;             // files packed from the folder, integrity.json not counted
  std::vector<std::string> skipped;  // hidden entries left out, in walk order
};

// The folder walk below `root`, one folder at a time in byte order of the names, depth first.
// Hidden entries are recorded in `skipped` and not entered; links refuse the pack; sockets, pipes
// and devices are passed over.
Result<void> collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           FileMap& files, std::vector<std::string>& skipped);

// Writes the package at `temporary`: integrity.json, then each file read again from disk. A file
// whose bytes no longer have the digest they were listed with fails the write.
Result<void> write_package(const std::filesystem::path& temporary, std::string_view integrity,
                           const FileMap& files, const DigestMap& digests);

// The temporary name of a pack: the output with its last extension replaced by
// "qxstudio.partial" (app.zip → app.qxstudio.partial, app → app.qxstudio.partial).
std::filesystem::path partial_path(const std::filesystem::path& output);

// Packs `folder` into `output`, replacing a file there only with a complete, flushed package.
Result<PackResult> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& output);

}  // namespace kovra::studio_package
