// The jobs that copy a chosen package to a working place before it is read. The source may be
// reached through a link, but it must be a regular file and the copy is bounded, so a device, a
// pipe or a file that keeps growing cannot fill the disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/package_limits.hpp"
#include "kovra/studio_package/reading.hpp"

namespace kovra::studio_package {
namespace {

Error too_large() { return refused("Gói Studio lớn quá " + std::to_string(kPackageLimit >> 20) + " MB."); }

Error unreadable(const Error& cause) { return refused("Không đọc được gói Studio.", cause); }

Result<void> check_source(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return refused("Gói Studio phải là một file .qxstudio.");
  if (static_cast<std::uint64_t>(st.st_size) > kPackageLimit) return too_large();
  return ok();
}

Error unreadable_os(int error_number) { return unreadable(fd::os_error(error_number)); }

// Copies at most one byte more than a package may have; `source` was checked already. `failure`
// words a failure of the file system.
Result<void> copy_bounded(int source, const std::filesystem::path& copy, fd::SystemError failure) {
  Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return failure(errno);
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  while (true) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kPackageLimit + 1 - total));
    const ssize_t n = ::read(source, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    KOVRA_TRY_VOID(fd::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), failure));
    if (total > kPackageLimit) {
      out.reset();
      ::unlink(copy.c_str());
      return too_large();
    }
  }
  return close_written(std::move(out));
}

// Steps 2 to 4; `failure` words a failed copy.
Result<void> take_copy(const std::filesystem::path& source, const std::filesystem::path& copy,
                       fd::SystemError failure) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return unreadable(fd::os_error(errno));
  KOVRA_TRY_VOID(check_source(st));
  // Without blocking: a pipe swapped in after the check must not stall the job.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return failure(errno);
  KOVRA_TRY(const auto opened, fd::status(in.get(), failure));
  KOVRA_TRY_VOID(check_source(opened));
  return copy_bounded(in.get(), copy, failure);
}

}  // namespace

Result<UnpackedPackage> stage_and_unpack(const std::filesystem::path& working, const std::filesystem::path& source,
                                         const std::filesystem::path& copy,
                                         const std::filesystem::path& destination) {
  KOVRA_TRY_VOID(make_folders(working, 0777));
  if (::chmod(working.c_str(), 0700) != 0) return fd::os_error(errno);
  KOVRA_TRY_VOID(take_copy(source, copy, fd::os_error));
  return unpack_package(copy, destination);
}

Result<UnpackedPackage> copy_and_unpack(const std::filesystem::path& source, const std::filesystem::path& copy,
                                        const std::filesystem::path& destination) {
  KOVRA_TRY_VOID(take_copy(source, copy, unreadable_os));
  return unpack_package(copy, destination);
}

}  // namespace kovra::studio_package
