#pragma once
// An owned file descriptor, and the small helpers of the code that reaches files through
// descriptors rather than paths: whole reads and writes, status, folder listings, and the errno a
// failure carries.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra {

// Closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

namespace fd {

// How a caller words a failure of the operating system. Whatever the wording, the errno is kept in
// the params as "errno", where error_number finds it.
using SystemError = Error (*)(int error_number);

// The plain wording: code "io", "<strerror> (os error N)".
Error os_error(int error_number);

// The texts of an operating system failure, for a failure worded by its caller: the plain one,
// "<strerror> (os error N)", and one about what failed, "<what>: <strerror>". A std::error_code
// reads in its own category's words, which for the system and generic ones are strerror's.
std::string os_text(int error_number);
std::string error_text(std::string_view what, int error_number);
std::string error_text(std::string_view what, const std::error_code& error);

// The errno a failure of the operating system carries; 0 for any other failure.
int error_number(const Error& error);

// Reads until end of file or until `max` bytes were read, repeating interrupted reads.
Result<std::string> read_up_to(int fd, std::size_t max, SystemError failure = os_error);

// Writes every byte, repeating interrupted and short writes.
Result<void> write_all(int fd, std::string_view bytes, SystemError failure = os_error);

// The status of an open descriptor.
Result<struct stat> status(int fd, SystemError failure = os_error);

// The status of `name` in `dir`, a final symbolic link not followed.
Result<struct stat> status_at(int dir, std::string_view name, SystemError failure = os_error);

enum class EntryType { file, directory, symlink, other };

EntryType type_of(mode_t mode);

struct DirectoryEntry {
  std::string name;  // bytes as stored
  EntryType type = EntryType::other;
};

// Every entry of an open folder but "." and "..", in the order the folder yields them. File systems
// that do not report an entry's type in the listing get it asked for with fstatat (links not
// followed); an entry removed before it could be asked about is left out. The folder is read
// through a descriptor of its own, so `dir` keeps its position and stays open.
Result<std::vector<DirectoryEntry>> list_directory(int dir, SystemError failure = os_error);

}  // namespace fd

}  // namespace kovra
