// Measuring a folder tree and watching it grow.

#include "kovra/git/size_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kovra::git {
namespace {

constexpr std::uint64_t kUnmeasured = std::numeric_limits<std::uint64_t>::max();
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) { return a > kUnmeasured - b ? kUnmeasured : a + b; }

// git renames and removes its temporary files while the tree is being measured: an entry listed
// a moment ago that is gone now holds nothing. Any other failure leaves the tree unmeasured.
std::uint64_t vanished_or_unmeasured() { return errno == ENOENT ? 0 : kUnmeasured; }

std::uint64_t folder_bytes(int dir_fd, std::uint64_t limit) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return kUnmeasured;
  }
  std::uint64_t total = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) total = kUnmeasured;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::uint64_t size = kUnmeasured;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        size = child >= 0 ? folder_bytes(child, limit) : vanished_or_unmeasured();
      } else {
        size = static_cast<std::uint64_t>(st.st_size);
      }
    } else {
      size = vanished_or_unmeasured();
    }
    total = add_sizes(total, size);
    if (total > limit) break;
  }
  ::closedir(dir);
  return total;
}

}  // namespace

std::uint64_t directory_bytes(const std::filesystem::path& directory, std::uint64_t limit) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kUnmeasured;
  return folder_bytes(fd, limit);
}

async::Task<void> watch_size(std::shared_ptr<const async::Clock> clock, async::Executor blocking,
                             std::filesystem::path directory, std::uint64_t limit,
                             std::shared_ptr<std::atomic<bool>> too_large, async::CancellationToken cancel,
                             async::CancellationToken stop) {
  while (true) {
    const bool slept = co_await async::sleep_for(clock, kWatchPeriod, stop);
    if (!slept) co_return;
    std::uint64_t measured = kUnmeasured;
    auto measure = [directory, limit] { return directory_bytes(directory, limit); };
    auto measuring = async::run_blocking(blocking, std::move(measure));
    try {
      measured = co_await std::move(measuring);
    } catch (...) {
      measured = kUnmeasured;
    }
    if (stop.is_cancelled()) co_return;
    if (measured <= limit) continue;
    too_large->store(true);
    cancel.cancel();
    co_return;
  }
}

}  // namespace kovra::git
