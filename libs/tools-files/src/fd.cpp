// Confined opens on openat2.

#include "kovra/tools_files/fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::tools_files {

namespace {

using agent_core::invocation::FileSystemError;

// What the kernel says when a path would leave its directory.
constexpr std::string_view kOutside = "Path leads outside the granted folder";

long raw_openat2(int dir, const char* path, open_how* how) {
  return syscall(SYS_openat2, dir, path, how, sizeof(*how));
}

// The fallback for kernels without openat2: one name at a time, never following a link, never
// accepting `..`. Stricter than the kernel path (a link inside the folder is refused too), but it
// never leaves the folder.
Result<Fd> open_walk(int dir, std::string_view path, int flags, mode_t mode) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::string_view part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part == "..")
      return FileSystemError{std::error_code(EACCES, std::generic_category()), std::string(kOutside)}.error();
    if (!part.empty() && part != ".") names.emplace_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (names.empty()) names.emplace_back(".");
  Fd current;
  int at = dir;
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    const int fd = ::openat(at, names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return system_error(errno == ELOOP ? EACCES : errno);
    current = Fd(fd);
    at = current.get();
  }
  const int fd = ::openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return system_error(errno == ELOOP ? EACCES : errno);
  return Fd(fd);
}

}  // namespace

Result<Fd> duplicate(const Fd& original) {
  const int fd = ::fcntl(original.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return system_error(errno);
  return Fd(fd);
}

Error system_error(int error_number) {
  return FileSystemError{std::error_code(error_number, std::generic_category()), std::strerror(error_number)}.error();
}

Result<Fd> open_beneath(int dir, std::string_view path, int flags, mode_t mode) {
  if (path.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const std::string text(path.empty() ? std::string_view(".") : path);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = raw_openat2(dir, text.c_str(), &how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int e = errno;
    if (e == EINTR || e == EAGAIN) continue;  // EAGAIN: a rename raced the lookup; try again
    if (e == ENOSYS || e == EPERM) {
      // No openat2 (or a seccomp filter refusing it): EPERM is also a genuine answer of open, so
      // the walk decides.
      return open_walk(dir, text, flags, mode);
    }
    if (e == EXDEV) {
      return FileSystemError{std::error_code(EACCES, std::generic_category()), std::string(kOutside)}.error();
    }
    return system_error(e);
  }
}

Result<Fd> open_directory_beneath(int dir, std::string_view path) {
  return open_beneath(dir, path, O_RDONLY | O_DIRECTORY);
}

}  // namespace kovra::tools_files
