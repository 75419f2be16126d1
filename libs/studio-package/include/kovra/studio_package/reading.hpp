#pragma once
// The package reader: proves that a `.qxstudio` file is a well-formed Studio package whose every
// file matches its integrity record, and extracts it into a folder that did not exist. Nothing in
// the file is trusted: names are checked before anything is written, sizes are counted on the
// bytes actually decompressed, and the files must be exactly those the record lists.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_package {

class ZipEntryReader;

struct UnpackedPackage {
  studio_contract::StudioManifest manifest;
  std::string digest;               // sha256_hex of the package's integrity.json bytes
  std::optional<std::string> icon;  // the icon's data URL, when the manifest names one
};

// Reads and extracts `package` into `destination`, which must not exist. On a failure past the
// checks, what was extracted so far stays: the callers own and dispose of their working folders.
Result<UnpackedPackage> unpack_package(const std::filesystem::path& package,
                                       const std::filesystem::path& destination);

// At most `limit` decompressed bytes of an entry; more fails naming `name`.
Result<std::string> read_entry_limited(ZipEntryReader& entry, std::size_t limit, std::string_view name);

// The intake jobs in front of the reader. Both follow a link to the package (a person may pick one
// through a link), refuse anything that is not a regular file, copy at most the package limit plus
// one byte (a file that grows while it is copied is refused and its copy removed), and then
// unpack the copy.
//
// Installing: `working` is created (0777 before the umask, then 0700) to hold `copy` and
// `destination`.
Result<UnpackedPackage> stage_and_unpack(const std::filesystem::path& working, const std::filesystem::path& source,
                                         const std::filesystem::path& copy,
                                         const std::filesystem::path& destination);
// The Studio request service, whose working folder exists already.
Result<UnpackedPackage> copy_and_unpack(const std::filesystem::path& source, const std::filesystem::path& copy,
                                        const std::filesystem::path& destination);

}  // namespace kovra::studio_package
