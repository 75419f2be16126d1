#pragma once
// What a Studio worker's memory may reach, and how a test reads it off a running worker: the
// core's data (the engine's heap and the allocation budget together), what the kernel's data-size
// limit allows beside it, and the resident size those bytes may add to an idle worker's.

#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace kovra::e2e {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr std::size_t kCoreDataBytes = 256 * kMiB;
inline constexpr std::size_t kEngineOwnBytes = 64 * kMiB;

// Pages of the engine's own code that a busy worker has run and an idle one has not.
inline constexpr std::size_t kEngineCodeBytes = 16 * kMiB;

// How far above an idle worker's resident size `data` bytes of a core's may take it: in a sanitized
// build its shadow (an eighth more) and its quarantine of freed blocks (32 MiB) besides, and for
// what the kernel's limit alone holds, its guard bytes (the limit allows them the allocation
// budget again).
constexpr std::size_t resident_bound(std::size_t data, bool kernel_only = false) {
#ifdef __SANITIZE_ADDRESS__
  if (kernel_only) data += 192 * kMiB;
  return data + data / 8 + 32 * kMiB + kEngineCodeBytes;
#else
  (void)kernel_only;
  return data + kEngineCodeBytes;
#endif
}

// How far above its resident size before an out-of-memory a worker may stay once it collected what
// the failed work left: pages of the engine's code the collection ran, and in a sanitized build the
// shadow of the allocation budget's pages besides, which the sanitizer keeps.
#ifdef __SANITIZE_ADDRESS__
inline constexpr std::size_t kRecoveredSlack = 8 * kMiB + 192 * kMiB / 8;
#else
inline constexpr std::size_t kRecoveredSlack = 8 * kMiB;
#endif

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmData"); none when the process is gone.
inline std::optional<std::size_t> status_bytes(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// The soft data-size limit of a process in bytes; none when it has none or is gone.
inline std::optional<std::size_t> data_limit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max data size")) continue;
    std::istringstream columns(line.substr(std::string_view("Max data size").size()));
    std::string soft;
    columns >> soft;
    if (soft.empty() || soft == "unlimited") return std::nullopt;
    return std::stoull(soft);
  }
  return std::nullopt;
}

}  // namespace kovra::e2e
