// Descriptor helpers on the plain system calls.

#include "kovra/base/fd.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/json.hpp>

namespace kovra::fd {

namespace {

constexpr std::string_view kErrnoParam = "errno";

}  // namespace

Error os_error(int error_number) {
  boost::json::object params;
  params.emplace(kErrnoParam, error_number);
  return Error::coded("io", os_text(error_number), std::move(params));
}

std::string os_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string error_text(std::string_view what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

std::string error_text(std::string_view what, const std::error_code& error) {
  return std::string(what) + ": " + error.message();
}

int error_number(const Error& error) {
  if (!error.params) return 0;
  const auto* value = error.params->if_contains(kErrnoParam);
  return value != nullptr && value->is_int64() ? static_cast<int>(value->get_int64()) : 0;
}

Result<std::string> read_up_to(int fd, std::size_t max, SystemError failure) {
  std::string out;
  char buffer[65536];
  while (out.size() < max) {
    const std::size_t want = std::min(sizeof(buffer), max - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view bytes, SystemError failure) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) return failure(EIO);  // a write that accepts nothing would never end
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<struct stat> status(int fd, SystemError failure) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errno);
  return st;
}

Result<struct stat> status_at(int dir, std::string_view name, SystemError failure) {
  const std::string text(name);
  struct stat st {};
  if (::fstatat(dir, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(errno);
  return st;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

Result<std::vector<DirectoryEntry>> list_directory(int dir, SystemError failure) {
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return failure(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own), &::closedir);
  if (!stream) {
    const int e = errno;
    ::close(own);
    return failure(e);
  }
  std::vector<DirectoryEntry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(stream.get());
    if (d == nullptr) {
      if (errno != 0) return failure(errno);
      return out;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::string(name), EntryType::other};
    switch (d->d_type) {
      case DT_REG: entry.type = EntryType::file; break;
      case DT_DIR: entry.type = EntryType::directory; break;
      case DT_LNK: entry.type = EntryType::symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(own, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return failure(errno);
        }
        entry.type = type_of(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace kovra::fd
