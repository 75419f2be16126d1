// Folder handles on the *at calls, openat2 for the queries that may follow a link beneath their
// folder, and a remover of our own that never leaves the tree it removes.

#include "kovra/agent_skills/directory_handle.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::agent_skills::handles {

namespace {

using fd::os_error;

// Wraps folder-relative system calls so that names are resolved against an open folder descriptor
// and a failure comes back as the errno of the call. Names arrive as views, which need not end in
// NUL, so each is copied into a string for the length of its call. Tree removal builds on the
// folder opener, which refuses a link as the last component.
std::string z(std::string_view name) { return std::string(name); }

}  // namespace

Result<void> make_directory(int dir, std::string_view name) {
  if (::mkdirat(dir, z(name).c_str(), 0777) != 0) return os_error(errno);
  return ok();
}

Result<struct stat> status_beneath(int dir, std::string_view path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // Links are followed only while the path stays beneath the folder; an absolute target or a climb
  // above it fails.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, z(path).c_str(), &how, sizeof(how));
  if (fd < 0) return os_error(errno);
  Fd held(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return os_error(errno);
  return st;
}

Result<Fd> open_directory(int dir, std::string_view name) {
  const int fd = ::openat(dir, z(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Result<Fd> open_directory(const std::string& path) { return open_directory(AT_FDCWD, path); }

Result<Fd> open_for_reading(int dir, std::string_view name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  const int fd = ::openat(dir, z(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Result<void> remove_tree(int dir, std::string_view name) {
  {
    KOVRA_TRY(Fd folder, open_directory(dir, name));
    // The listing is complete before anything is deleted. Links are unlinked themselves, never
    // entered, and a file already gone counts as removed.
    KOVRA_TRY(std::vector<fd::DirectoryEntry> entries, fd::list_directory(folder.get()));
    for (const fd::DirectoryEntry& entry : entries) {
      if (entry.type == fd::EntryType::directory) {
        KOVRA_TRY_VOID(remove_tree(folder.get(), entry.name));
      } else if (::unlinkat(folder.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        return os_error(errno);
      }
    }
  }
  if (::unlinkat(dir, z(name).c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return ok();
}

}  // namespace kovra::agent_skills::handles
