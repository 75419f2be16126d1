// Folder handles on the *at calls, openat2 for the queries that may follow a link beneath their
// folder, and a remover of our own that never leaves the tree it removes.

#include "kovra/agent_skills/directory_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/json.hpp>

namespace kovra::agent_skills::handles {

namespace {

constexpr std::string_view kErrnoParam = "errno";

std::string z(std::string_view name) { return std::string(name); }

}  // namespace

Error os_error(int error_number) {
  auto params = std::make_shared<boost::json::object>();
  params->emplace(kErrnoParam, error_number);
  return Error(std::string(kIoError),
               std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")",
               std::move(params));
}

int error_number(const Error& error) {
  if (error.code != kIoError || !error.params) return 0;
  const auto* value = error.params->if_contains(kErrnoParam);
  return value != nullptr && value->is_int64() ? static_cast<int>(value->get_int64()) : 0;
}

Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::special;
}

Result<std::vector<Entry>> list(int dir) {
  // The listing reads through its own descriptor so that `dir` keeps its position and stays open.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return os_error(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy), &::closedir);
  if (!stream) {
    const int e = errno;
    ::close(copy);
    return os_error(e);
  }
  std::vector<Entry> out;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(stream.get());
    if (d == nullptr) {
      if (errno != 0) return os_error(errno);
      return out;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::special;
    if (d->d_type == DT_DIR) kind = Kind::directory;
    else if (d->d_type == DT_REG) kind = Kind::file;
    else if (d->d_type == DT_LNK) kind = Kind::symlink;
    out.push_back(Entry{std::string(name), kind});
  }
}

Result<struct stat> status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return st;
}

Result<void> make_directory(int dir, std::string_view name) {
  if (::mkdirat(dir, z(name).c_str(), 0777) != 0) return os_error(errno);
  return ok();
}

Result<struct stat> status_nofollow(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return st;
}

Result<struct stat> status_beneath(int dir, std::string_view path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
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
  const int fd = ::openat(dir, z(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

Result<std::string> read_up_to(int fd, std::size_t max) {
  std::string out;
  char buffer[65536];
  while (out.size() < max) {
    const std::size_t want = std::min(sizeof(buffer), max - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);  // a write that accepts nothing would never end
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> remove_tree(int dir, std::string_view name) {
  {
    KOVRA_TRY(Fd folder, open_directory(dir, name));
    KOVRA_TRY(std::vector<Entry> entries, list(folder.get()));
    for (const Entry& entry : entries) {
      Kind kind = entry.kind;
      if (kind == Kind::special) {
        // The listing may not report a kind; a folder must be emptied before it can go.
        auto st = status_nofollow(folder.get(), entry.name);
        if (st) kind = kind_of(st->st_mode);
      }
      if (kind == Kind::directory) {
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
