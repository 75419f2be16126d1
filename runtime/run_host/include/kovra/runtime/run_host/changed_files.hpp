#pragma once
// Which files a shell command changed: the newest regular files under the command's working
// folder modified at or after the command started. Blocking file-system work for the blocking
// pool; bounded in entries and depth so a large tree stays quick, and it never fails.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kovra::runtime::run_host::changed_files {

inline constexpr std::size_t kMaxEntries = 5000;
inline constexpr int kMaxDepth = 5;
inline constexpr std::size_t kMaxReported = 50;

// An instant of the Unix epoch.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  auto operator<=>(const Instant&) const = default;
};

struct ChangedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;

  bool operator==(const ChangedFile&) const = default;
};

// At most kMaxReported files, newest first; equal times keep the order they were found in.
std::vector<ChangedFile> scan(const std::filesystem::path& root, Instant started);

}  // namespace kovra::runtime::run_host::changed_files
