// Writing the archive of a pack: integrity.json first, then each file streamed from disk and
// hashed on the way, so the package holds exactly the bytes its record lists.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/zip_writer.hpp"

namespace kovra::studio_package {
namespace {

Error changed(const std::string& name) { return refused("File " + name + " đã thay đổi trong lúc đóng gói."); }

// Streams one file into the open entry. A file that grew past the per-file limit cannot have
// the digest it was listed with, so reading stops there.
Result<void> copy_file(ZipWriter& zip, const std::string& name, const std::filesystem::path& path,
                       const std::string& digest) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  KOVRA_TRY_VOID(zip.begin(name));
  Sha256 hash;
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fd::os_error(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kFileLimit) return changed(name);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    hash.update(chunk);
    KOVRA_TRY_VOID(zip.write(chunk));
  }
  KOVRA_TRY_VOID(zip.end());
  if (hash.finish_hex() != digest) return changed(name);
  return ok();
}

}  // namespace

Result<void> write_package(const std::filesystem::path& temporary, std::string_view integrity,
                           const FileMap& files, const DigestMap& digests) {
  // Create or truncate: a .partial a crashed pack left behind is reused. A link planted at that
  // name is never followed.
  Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return fd::os_error(errno);
  ZipWriter zip(out.get());
  KOVRA_TRY_VOID(zip.add(kIntegrityName, integrity));
  for (const auto& [name, path] : files) {
    const auto listed = digests.find(name);
    if (listed == digests.end()) return changed(name);
    KOVRA_TRY_VOID(copy_file(zip, name, path, listed->second));
  }
  KOVRA_TRY_VOID(zip.finish());
  KOVRA_TRY_VOID(sync_file(out.get()));
  return close_written(std::move(out));
}

std::filesystem::path partial_path(const std::filesystem::path& output) {
  auto out = output;
  out.replace_extension("qxstudio.partial");
  return out;
}

}  // namespace kovra::studio_package
