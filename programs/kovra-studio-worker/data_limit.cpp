// The data-size limit is read off the kernel's own count of the process (VmData), so that what the
// loader, the engine and its threads hold already is the worker's fixed part, on any machine.

#include "data_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "engine.hpp"
#include "malloc_budget.hpp"
#include "sanitizer_settings.hpp"

namespace kovra::studio_worker {
namespace {

static_assert(EngineLimits{}.heap_bytes + kMallocBudget <= kCoreDataBytes,
              "the engine's heap and the allocation budget together must fit the core's data");

// The address sanitizer keeps freed blocks for a while and pads every block with guard bytes;
// both count toward the data size without being the core's data. Its quarantine is kept small and
// known, and the padding at worst doubles the budget's small blocks.
#ifdef KOVRA_WORKER_UNDER_ASAN
constexpr std::size_t kSanitizerBytes = kSanitizerQuarantineBytes + kMallocBudget;
#else
constexpr std::size_t kSanitizerBytes = 0;
#endif

constexpr std::string_view kCannotBound = "The worker could not bound its memory: ";

// The data size the kernel counts for this process now (private writable mappings and the heap).
std::optional<std::size_t> data_size_now() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return std::nullopt;
  std::optional<std::size_t> found;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "VmData: %llu kB", &kib) == 1) {
      found = static_cast<std::size_t>(kib) * 1024;
      break;
    }
  }
  std::fclose(status);
  return found;
}

}  // namespace

Result<void> limit_data_size() {
  const auto now = data_size_now();
  if (!now) return Error::coded("studio_worker_engine", std::string(kCannotBound) + "its data size is unknown");
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) {
    return Error::coded("studio_worker_engine", std::string(kCannotBound) + std::strerror(errno));
  }
  // A limit the worker was started under already stays when it is the lower one.
  const rlim_t bound = *now + kCoreDataBytes + kEngineOwnBytes + kSanitizerBytes;
  limit.rlim_max = limit.rlim_max == RLIM_INFINITY ? bound : std::min(limit.rlim_max, bound);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) {
    return Error::coded("studio_worker_engine", std::string(kCannotBound) + std::strerror(errno));
  }
  return {};
}

std::optional<std::size_t> data_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const auto now = data_size_now();
  if (!now) return std::nullopt;
  return *now < limit.rlim_cur ? limit.rlim_cur - *now : 0;
}

}  // namespace kovra::studio_worker

