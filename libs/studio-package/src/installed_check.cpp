// The installed-file check.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::studio_package {
namespace {

// Checks an installed file through a chain of two digests: the caller's digest covers the bytes of
// integrity.json, and that record lists the digest of the file. verify_installed_file gets the
// record through read_record, which reports open and read failures as damage, and then streams the
// file through hash_file. installed_integrity reads the same record without the digest comparison
// and returns system errors unchanged.
Result<std::string> read_record(const std::filesystem::path& folder) {
  Fd file(::open((folder / kIntegrityName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return damaged(fd::os_error(errno));
  // One byte past the parser's limit is enough for it to refuse the record.
  auto bytes = fd::read_up_to(file.get(), kIntegrityLimit + 1);
  if (!bytes) return damaged(bytes.error());
  return std::move(bytes).value();
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return damaged(fd::os_error(errno));
  Sha256 hash;
  // One buffer is reused for all reads, so memory use does not grow with the size of the file.
  std::string buffer(kChunk, '\0');
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered no bytes, so repeating it neither loses nor
    // doubles any input to the hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fd::os_error(errno);
    if (n == 0) return hash.finish_hex();
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

Result<studio_contract::StudioIntegrity> installed_integrity(const std::filesystem::path& package_folder) {
  Fd file(::open((package_folder / kIntegrityName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  KOVRA_TRY(const std::string bytes, fd::read_up_to(file.get(), kIntegrityLimit + 1));
  return parse_integrity(bytes);
}

Result<void> verify_installed_file(const std::filesystem::path& package_folder, std::string_view expected_digest,
                                   std::string_view relative) {
  KOVRA_TRY(const std::string bytes, read_record(package_folder));
  // The digest covers the raw bytes and is compared before they are parsed. A record with the same
  // content but different spacing therefore fails as well.
  if (sha256_hex(bytes) != expected_digest) return damaged();
  KOVRA_TRY(const auto record, parse_integrity(bytes));
  // The lookup needs the exact spelling of the record's key: "./app" does not find "app". An
  // unlisted file is rejected before it is opened.
  const auto listed = record.files.find(std::string(relative));
  if (listed == record.files.end()) return damaged();
  // Being listed does not exempt a path from the segment checks; a ".." in it ends here as damage,
  // with the join's error as the cause.
  auto path = join_package_path(package_folder, relative);
  if (!path) return damaged(path.error());
  KOVRA_TRY(const std::string digest, hash_file(*path));
  if (digest != listed->second) return damaged();
  return ok();
}

}  // namespace kovra::studio_package
